#include "engine/card/fstables.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "engine/card/device.h"

namespace salvor {

namespace {

// A directory or system file longer than this many pieces is not one a format made: the rest of it is
// not looked for. A record of NTFS's file table names no more pieces than this in all its attributes.
constexpr size_t kMaxPieces = 64;
// NTFS's system files have the first records of its file table.
constexpr uint32_t kNtfsSystemRecords = 16;
// Volumes looked into, each once however many partition entries name it. A card has one or a few;
// the tables of any further ones are left in what is compared.
constexpr size_t kMaxVolumes = 16;

uint64_t le(std::span<const uint8_t> b, size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;) v = v << 8 | b[at + i];
    return v;
}

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Sizes and places as a card's fields give them: `count` units of `unit` bytes, and that many bytes on
// from `from`. Fields may name numbers past any card; those are none.
std::optional<uint64_t> bytes_of(uint64_t count, uint64_t unit) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(count, unit, &product)) return std::nullopt;
    return product;
}

std::optional<uint64_t> place_of(std::optional<uint64_t> from, uint64_t count, uint64_t unit) {
    const auto length = bytes_of(count, unit);
    uint64_t sum = 0;
    if (!from || !length || __builtin_add_overflow(*from, *length, &sum)) return std::nullopt;
    return sum;
}

// `bytes` rounded up to whole units of `unit` bytes.
std::optional<uint64_t> whole_units(uint64_t bytes, uint64_t unit) {
    return bytes_of(bytes / unit + (bytes % unit != 0), unit);
}

// What a formatter leaves beyond what a volume's clusters need, in bytes: FATs rounded up to a cluster or
// an erase block, and the gaps that put the cluster heap on a boundary. A table claiming more than its
// volume's clusters need by more than this is no table a formatter made.
uint64_t alignment_slack(uint64_t volume_bytes) { return std::min<uint64_t>(32ull << 20, volume_bytes / 32); }

// The bytes a FAT of `clusters` clusters with entries of `bits` bits needs, in whole sectors.
uint64_t fat_bytes_needed(uint64_t clusters, uint64_t bits, uint64_t bps) {
    return ((clusters + 2) * bits / 8 + bps) / bps * bps;
}

// Ranges in order, each apart from the next: those that overlap or meet are one. Once full, a range
// that joins none is not kept.
class RangeSet {
public:
    void add(uint64_t begin, uint64_t end) {
        const auto after = ranges_.upper_bound(end);
        auto first = after;
        while (first != ranges_.begin() && std::prev(first)->second >= begin) {
            --first;
            begin = std::min(begin, first->first);
            end = std::max(end, first->second);
        }
        if (first == after && ranges_.size() >= kMaxTableRanges) return;
        ranges_.erase(first, after);
        ranges_.emplace(begin, end);
    }

    std::vector<ByteRange> done() const {
        std::vector<ByteRange> out;
        out.reserve(ranges_.size());
        for (const auto& [begin, end] : ranges_) out.push_back({begin, end});
        return out;
    }

private:
    std::map<uint64_t, uint64_t> ranges_;  // begin, end
};

class Tables {
public:
    explicit Tables(const DeviceHandle& card) : card_(card) {}

    // Keeps the `length` bytes at `begin`; false when the card's numbers name no such place on it.
    bool add(std::optional<uint64_t> begin, std::optional<uint64_t> length) {
        if (!begin || !length || *begin > card_.length || *length > card_.length - *begin) return false;
        if (*length != 0) ranges_.add(*begin, *begin + *length);
        return true;
    }

    std::optional<std::vector<uint8_t>> read(std::optional<uint64_t> offset, uint64_t count) const {
        if (!offset || *offset >= card_.length) return std::nullopt;
        auto bytes = read_at(card_, card_.sector_size, *offset, count);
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

    std::vector<ByteRange> done() const { return ranges_.done(); }

private:
    // Boot sector and reserved sectors, the FATs, FAT12/16's root directory and FAT32's root directory
    // clusters, as its FAT chains them.
    void fat(uint64_t at, std::span<const uint8_t> b) {
        const uint64_t bps = le(b, 11, 2), spc = b[13], reserved = le(b, 14, 2), fats = b[16], root_entries = le(b, 17, 2);
        const uint64_t fat_sectors = le(b, 22, 2) != 0 ? le(b, 22, 2) : le(b, 36, 4);
        const uint64_t total = le(b, 19, 2) != 0 ? le(b, 19, 2) : le(b, 32, 4);
        if (!power_of_two(bps) || bps < 512 || bps > 4096 || !power_of_two(spc) || reserved == 0 || fats == 0 ||
            fats > 4 || fat_sectors == 0)
            return;
        // Fields of 8, 16 and 32 bits: their sum of sectors stays below 2^35.
        const uint64_t table_sectors = reserved + fats * fat_sectors + (root_entries * 32 + bps - 1) / bps;
        // The FAT has an entry for each cluster of the data the volume has left after its tables, no
        // more: a FAT size that takes the card is no FAT a formatter made. Its entries are as wide as
        // its cluster count makes them, or 32 bits where the boot sector is laid out for FAT32.
        if (total * bps > card_.length - std::min(at, card_.length) || total <= table_sectors) return;
        const uint64_t clusters = (total - table_sectors) / spc;
        const bool fat32 = le(b, 22, 2) == 0;
        const uint64_t bits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
        const uint64_t needed = fat_bytes_needed(clusters, bits, bps) + spc * bps;
        if (fat_sectors * bps > needed + alignment_slack(total * bps)) return;
        const auto data = place_of(at, table_sectors, bps);
        if (!add(at, bytes_of(table_sectors, bps)) || !fat32) return;
        const uint64_t cluster = spc * bps;
        const auto fat = place_of(at, reserved, bps);
        uint64_t c = le(b, 44, 4) & 0x0FFFFFFF;
        for (size_t n = 0; n < kMaxPieces && c >= 2 && c < clusters + 2; ++n) {
            if (!add(place_of(data, c - 2, cluster), cluster)) break;
            const auto next = read(place_of(fat, c, 4), 4);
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
        // Sizes in sectors: the volume's of 64 bits, the others of 32; the sums stay far below 2^64.
        const uint64_t volume = le(b, 72, 8), fat_offset = le(b, 80, 4), fat_length = le(b, 84, 4);
        const uint64_t heap_offset = le(b, 88, 4), clusters = le(b, 92, 4), fats = b[110] == 2 ? 2 : 1;
        // The FAT and the heap as the cluster count has them: the FAT as long as its entries need, the
        // heap right after it and filling the volume, all on the card; nothing more is a formatter's.
        if (volume > (card_.length - std::min(at, card_.length)) >> bps_shift) return;
        const uint64_t volume_bytes = volume << bps_shift, slack = alignment_slack(volume_bytes);
        const uint64_t heap_bytes = clusters * cluster, fat_end = (fat_offset + fats * fat_length) << bps_shift;
        if (heap_offset > volume || heap_bytes > volume_bytes - (heap_offset << bps_shift) ||
            volume_bytes - (heap_offset << bps_shift) - heap_bytes > slack + cluster ||
            (fat_length << bps_shift) < (clusters + 2) * 4 ||
            (fat_length << bps_shift) > fat_bytes_needed(clusters, 32, bps) + slack || fat_end > heap_offset << bps_shift ||
            (heap_offset << bps_shift) - fat_end > slack + (uint64_t(24) << bps_shift))
            return;
        const auto fat = place_of(at, fat_offset, bps), heap = place_of(at, heap_offset, bps);
        if (!add(at, bytes_of(heap_offset, bps))) return;
        auto cluster_at = [&](uint64_t c) { return place_of(heap, c - 2, cluster); };
        // The bitmap has a bit for each cluster; the up-case table a letter for each of 2^16.
        const uint64_t bitmap_bytes = (clusters + 7) / 8, upcase_bytes = uint64_t(2) << 16;
        uint64_t c = le(b, 96, 4);
        for (size_t n = 0; n < kMaxPieces && c >= 2 && c < clusters + 2; ++n) {
            if (!add(cluster_at(c), cluster)) break;
            // The bitmap and the up-case table are named at the root directory's start.
            if (n == 0)
                if (const auto dir = read(cluster_at(c), std::min<uint64_t>(cluster, 4096)))
                    for (size_t e = 0; e + 32 <= dir->size() && (*dir)[e] != 0; e += 32)
                        if ((*dir)[e] == 0x81 || (*dir)[e] == 0x82) {
                            const uint64_t first = le(*dir, e + 20, 4), bytes = le(*dir, e + 24, 8);
                            const uint64_t most = (*dir)[e] == 0x81 ? bitmap_bytes : upcase_bytes;
                            const auto kept = whole_units(bytes, cluster);
                            if (first >= 2 && first < clusters + 2 && kept && *kept <= whole_units(most, cluster))
                                add(cluster_at(first), kept);
                        }
            const auto next = read(place_of(fat, c, 4), 4);
            if (!next) break;
            c = le(*next, 0, 4);
        }
    }

    // The boot file and every piece of the system files the first records of the file table name
    // ($MFT itself, its mirror, the log file, the up-case table, the root index, ...).
    void ntfs(uint64_t at, std::span<const uint8_t> b) {
        const uint64_t bps = le(b, 11, 2);
        // Sectors a cluster: the byte itself, or above 128 two to the power of its negative.
        uint64_t spc = b[13];
        if (spc > 0x80) {
            const uint64_t shift = 256 - spc;
            if (shift > 12) return;
            spc = uint64_t(1) << shift;
        }
        if (!power_of_two(bps) || bps < 512 || bps > 4096 || !power_of_two(spc) || spc > 4096) return;
        const uint64_t cluster = spc * bps;
        // A record's size: clusters, or below zero two to the power of its negative in bytes.
        const int8_t per_record = static_cast<int8_t>(b[64]);
        const uint64_t record = per_record > 0    ? per_record * cluster
                                : per_record > -32 ? uint64_t(1) << -per_record
                                                   : 0;
        add(at, 8192);
        const uint64_t sectors = le(b, 40, 8);
        add(place_of(at, sectors, bps), bps);  // the boot sector's copy, at the volume's end
        // The system files are held to what they take on a volume of this size: a volume that does not
        // fit the card names none.
        const auto volume = bytes_of(sectors, bps);
        if (record < 512 || record > 65536 || !volume || *volume > card_.length - std::min(at, card_.length)) return;
        const auto mft = place_of(at, le(b, 48, 8), cluster);
        for (uint32_t i = 0; i < kNtfsSystemRecords; ++i) {
            auto r = read(place_of(mft, i, record), record);
            if (!r || !fixed_up(*r, bps)) continue;
            size_t pieces = kMaxPieces;
            uint64_t budget = system_file_bytes(i, *volume, cluster, record);
            for (uint64_t a = le(*r, 20, 2); a + 16 <= r->size() && pieces > 0;) {
                const uint64_t type = le(*r, a, 4), length = le(*r, a + 4, 4);
                if (type == 0xFFFFFFFF || length < 16 || a + length > r->size()) break;
                if ((*r)[a + 8] != 0 && length >= 64)
                    runs(at, cluster, std::span(*r).subspan(a, length), pieces, budget);
                a += length;
            }
        }
    }

    // The most the system file of record `i` takes on a volume of `volume` bytes, in whole clusters: the
    // file table's mirror its first four records, the boot file 8 KiB, the attribute definitions and
    // the up-case table what every volume holds, the bitmap a bit a cluster. The bad-cluster list names
    // the clusters that went bad, no table. The others (the file table itself, the log, the root index,
    // the security descriptors) grow with the volume's use, never past an eighth of it.
    static uint64_t system_file_bytes(uint32_t i, uint64_t volume, uint64_t cluster, uint64_t record) {
        uint64_t bytes = volume / 8;
        switch (i) {
        case 1: bytes = 4 * record; break;
        case 4: bytes = 4096; break;
        case 6: bytes = (volume / cluster + 7) / 8; break;
        case 7: bytes = 8192; break;
        case 8: bytes = 0; break;
        case 10: bytes = uint64_t(2) << 16; break;
        default: break;
        }
        return whole_units(bytes, cluster).value_or(0);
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

    // The pieces a non-resident attribute's run list names, `pieces` at most, each taking one, and
    // `budget` bytes at most; a run that leaves the card or goes past the budget ends the list.
    void runs(uint64_t at, uint64_t cluster, std::span<const uint8_t> attr, size_t& pieces, uint64_t& budget) {
        size_t p = le(attr, 32, 2);
        int64_t lcn = 0;
        for (; pieces > 0 && p < attr.size() && attr[p] != 0; --pieces) {
            const size_t len_bytes = attr[p] & 0x0F, off_bytes = attr[p] >> 4;
            if (len_bytes == 0 || len_bytes > 8 || off_bytes > 8 || p + 1 + len_bytes + off_bytes > attr.size()) return;
            const uint64_t count = le(attr, p + 1, len_bytes);
            // A run without an offset is sparse: no clusters of the card.
            if (off_bytes != 0) {
                uint64_t delta = le(attr, p + 1 + len_bytes, off_bytes);
                if (off_bytes < 8 && (delta >> (off_bytes * 8 - 1)) & 1) delta |= ~uint64_t(0) << (off_bytes * 8);
                if (__builtin_add_overflow(lcn, static_cast<int64_t>(delta), &lcn) || lcn < 0) return;
                const auto bytes = bytes_of(count, cluster);
                if (!bytes || *bytes > budget) return;
                if (!add(place_of(at, static_cast<uint64_t>(lcn), cluster), bytes)) return;
                budget -= *bytes;
            }
            p += 1 + len_bytes + off_bytes;
        }
    }

    const DeviceHandle& card_;
    RangeSet ranges_;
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
    // Where the partitions on the card start, each once, in the table's order.
    std::vector<uint64_t> volumes;
    for (const auto& p : *parts) {
        const auto at = place_of(0, p.start_lba, ss);
        if (at && *at < card.length && std::find(volumes.begin(), volumes.end(), *at) == volumes.end())
            volumes.push_back(*at);
    }
    const uint64_t lowest = volumes.empty() ? 0 : *std::min_element(volumes.begin(), volumes.end());
    tables.add(0, std::max<uint64_t>(lowest, 512));
    static constexpr size_t kEntries[] = {446, 462, 478, 494};
    if (std::any_of(std::begin(kEntries), std::end(kEntries), [&](size_t e) { return (*first)[e + 4] == 0xEE; }) &&
        card.length > 33 * ss)
        tables.add(card.length - 33 * ss, 33 * ss);
    if (volumes.size() > kMaxVolumes) volumes.resize(kMaxVolumes);
    for (uint64_t at : volumes) tables.volume(at);
    return tables.done();
}

bool touches_tables(const std::vector<ByteRange>& tables, uint64_t offset, uint64_t length) {
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    // The first range that ends past `offset`: ranges apart and in order end in order too.
    const auto r =
        std::partition_point(tables.begin(), tables.end(), [&](const ByteRange& t) { return t.end <= offset; });
    return r != tables.end() && r->begin < end;
}

}  // namespace salvor
