#include "engine/card/fstables.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "engine/card/device.h"

namespace salvor {

namespace {

// A directory or system file longer than this many pieces is not one a format made: the rest of it is
// not looked for.
constexpr size_t kMaxPieces = 64;
// NTFS's system files have the first records of its file table.
constexpr uint32_t kNtfsSystemRecords = 16;

uint64_t le(std::span<const uint8_t> b, size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;) v = v << 8 | b[at + i];
    return v;
}

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

class Tables {
public:
    explicit Tables(const DeviceHandle& card) : card_(card) {}

    void add(uint64_t begin, uint64_t length) {
        if (begin >= card_.length || length == 0) return;
        ranges_.push_back({begin, begin + std::min(length, card_.length - begin)});
    }

    std::optional<std::vector<uint8_t>> read(uint64_t offset, uint64_t count) const {
        if (offset >= card_.length) return std::nullopt;
        auto bytes = read_at(card_, card_.sector_size, offset, count);
        if (!bytes || bytes->size() != count) return std::nullopt;
        return std::move(*bytes);
    }

    // The file system whose boot sector lies at byte `at`.
    void volume(uint64_t at) {
        const auto boot = read(at, 512);
        if (!boot) return;
        const std::string fs = fs_from_boot_sector(*boot);
        if (fs == "NTFS") ntfs(at, *boot);
        else if (fs == "exFAT") exfat(at, *boot);
        else if (fs.starts_with("FAT")) fat(at, *boot);
    }

    std::vector<ByteRange> done() { return std::move(ranges_); }

private:
    // Boot sector and reserved sectors, the FATs, FAT12/16's root directory and FAT32's root directory
    // clusters, as its FAT chains them.
    void fat(uint64_t at, std::span<const uint8_t> b) {
        const uint64_t bps = le(b, 11, 2), spc = b[13], reserved = le(b, 14, 2), fats = b[16], root_entries = le(b, 17, 2);
        const uint64_t fat_sectors = le(b, 22, 2) != 0 ? le(b, 22, 2) : le(b, 36, 4);
        if (!power_of_two(bps) || bps < 512 || bps > 4096 || !power_of_two(spc) || reserved == 0 || fats == 0 ||
            fats > 4 || fat_sectors == 0)
            return;
        const uint64_t data = at + (reserved + fats * fat_sectors) * bps + (root_entries * 32 + bps - 1) / bps * bps;
        add(at, data - at);
        if (le(b, 22, 2) != 0) return;
        const uint64_t cluster = spc * bps;
        const uint64_t fat = at + reserved * bps;
        uint64_t c = le(b, 44, 4) & 0x0FFFFFFF;
        for (size_t n = 0; n < kMaxPieces && c >= 2 && c < 0x0FFFFFF7; ++n) {
            add(data + (c - 2) * cluster, cluster);
            const auto next = read(fat + c * 4, 4);
            if (!next) break;
            c = le(*next, 0, 4) & 0x0FFFFFFF;
        }
    }

    // The boot region and the FAT up to the cluster heap, and in the heap the root directory, the
    // allocation bitmap and the up-case table.
    void exfat(uint64_t at, std::span<const uint8_t> b) {
        const uint64_t bps_shift = b[108], spc_shift = b[109];
        if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift) return;
        const uint64_t bps = uint64_t(1) << bps_shift, cluster = bps << spc_shift;
        const uint64_t fat = at + le(b, 80, 4) * bps, heap = at + le(b, 88, 4) * bps;
        add(at, heap - at);
        auto cluster_at = [&](uint64_t c) { return heap + (c - 2) * cluster; };
        uint64_t c = le(b, 96, 4);
        for (size_t n = 0; n < kMaxPieces && c >= 2 && c < 0xFFFFFFF7; ++n) {
            add(cluster_at(c), cluster);
            // The bitmap and the up-case table are named at the root directory's start.
            if (n == 0)
                if (const auto dir = read(cluster_at(c), std::min<uint64_t>(cluster, 4096)))
                    for (size_t e = 0; e + 32 <= dir->size() && (*dir)[e] != 0; e += 32)
                        if ((*dir)[e] == 0x81 || (*dir)[e] == 0x82) {
                            const uint64_t first = le(*dir, e + 20, 4), bytes = le(*dir, e + 24, 8);
                            if (first >= 2) add(cluster_at(first), (bytes + cluster - 1) / cluster * cluster);
                        }
            const auto next = read(fat + c * 4, 4);
            if (!next) break;
            c = le(*next, 0, 4);
        }
    }

    // The boot file and every piece of the system files the first records of the file table name
    // ($MFT itself, its mirror, the log file, the up-case table, the root index, ...).
    void ntfs(uint64_t at, std::span<const uint8_t> b) {
        const uint64_t bps = le(b, 11, 2);
        const uint64_t spc = b[13] <= 0x80 ? b[13] : uint64_t(1) << (256 - b[13]);
        if (!power_of_two(bps) || bps < 512 || bps > 4096 || !power_of_two(spc) || spc > 4096) return;
        const uint64_t cluster = spc * bps;
        const int8_t per_record = static_cast<int8_t>(b[64]);
        const uint64_t record = per_record > 0 ? per_record * cluster : per_record > -32 ? uint64_t(1) << -per_record : 0;
        add(at, 8192);
        add(at + le(b, 40, 8) * bps, bps);  // the boot sector's copy, at the volume's end
        if (record < 512 || record > 65536) return;
        const uint64_t mft = at + le(b, 48, 8) * cluster;
        for (uint32_t i = 0; i < kNtfsSystemRecords; ++i) {
            auto r = read(mft + i * record, record);
            if (!r || !fixed_up(*r, bps)) continue;
            for (uint64_t a = le(*r, 20, 2); a + 16 <= r->size();) {
                const uint64_t type = le(*r, a, 4), length = le(*r, a + 4, 4);
                if (type == 0xFFFFFFFF || length < 16 || a + length > r->size()) break;
                if ((*r)[a + 8] != 0 && length >= 64) runs(at, cluster, std::span(*r).subspan(a, length));
                a += length;
            }
        }
    }

    // The record with its update sequence put back; false for no record of the file table.
    static bool fixed_up(std::vector<uint8_t>& r, uint64_t bps) {
        if (r.size() < 48 || r[0] != 'F' || r[1] != 'I' || r[2] != 'L' || r[3] != 'E') return false;
        const uint64_t usa = le(r, 4, 2), count = le(r, 6, 2);
        if (count == 0 || count - 1 != r.size() / bps || usa + count * 2 > r.size()) return false;
        for (uint64_t k = 1; k < count; ++k) {
            const uint64_t end = k * bps - 2;
            if (r[end] != r[usa] || r[end + 1] != r[usa + 1]) return false;
            r[end] = r[usa + k * 2];
            r[end + 1] = r[usa + k * 2 + 1];
        }
        return true;
    }

    // The pieces a non-resident attribute's run list names.
    void runs(uint64_t at, uint64_t cluster, std::span<const uint8_t> attr) {
        size_t p = le(attr, 32, 2);
        int64_t lcn = 0;
        for (size_t n = 0; n < kMaxPieces && p < attr.size() && attr[p] != 0; ++n) {
            const size_t len_bytes = attr[p] & 0x0F, off_bytes = attr[p] >> 4;
            if (len_bytes == 0 || len_bytes > 8 || off_bytes > 8 || p + 1 + len_bytes + off_bytes > attr.size()) return;
            const uint64_t count = le(attr, p + 1, len_bytes);
            if (off_bytes != 0) {
                uint64_t delta = le(attr, p + 1 + len_bytes, off_bytes);
                if (off_bytes < 8 && (delta >> (off_bytes * 8 - 1)) & 1) delta |= ~uint64_t(0) << (off_bytes * 8);
                lcn += static_cast<int64_t>(delta);
                if (lcn < 0) return;
                if (count < card_.length / cluster) add(at + static_cast<uint64_t>(lcn) * cluster, count * cluster);
            }
            p += 1 + len_bytes + off_bytes;
        }
    }

    const DeviceHandle& card_;
    std::vector<ByteRange> ranges_;
};

}  // namespace

std::vector<ByteRange> file_system_tables(const DeviceHandle& card) {
    Tables tables(card);
    const auto first = tables.read(0, 512);
    if (!first) return tables.done();
    if (!fs_from_boot_sector(*first).empty()) {
        tables.volume(0);
        return tables.done();
    }
    const auto parts = parse_partition_table(card, card.sector_size);
    if (!parts || parts->empty()) return tables.done();
    const uint64_t ss = card.sector_size;
    uint64_t lowest = UINT64_MAX;
    for (const auto& p : *parts) lowest = std::min(lowest, p.start_lba);
    tables.add(0, std::max<uint64_t>(lowest * ss, 512));
    static constexpr size_t kEntries[] = {446, 462, 478, 494};
    if (std::any_of(std::begin(kEntries), std::end(kEntries), [&](size_t e) { return (*first)[e + 4] == 0xEE; }) &&
        card.length > 33 * ss)
        tables.add(card.length - 33 * ss, 33 * ss);
    for (const auto& p : *parts)
        if (p.start_lba <= card.length / ss) tables.volume(p.start_lba * ss);
    return tables.done();
}

bool touches_tables(const std::vector<ByteRange>& tables, uint64_t offset, uint64_t length) {
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    return std::any_of(tables.begin(), tables.end(), [&](const ByteRange& r) { return offset < r.end && r.begin < end; });
}

}  // namespace salvor
