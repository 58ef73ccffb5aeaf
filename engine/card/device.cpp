#include "engine/card/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/errortext.h"
#include "base/exitcodes.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "engine/base/jsonutil.h"
#include "engine/base/console.h"
#include "engine/card/session.h"
#include "platform/blockdev.h"
#include "platform/disks.h"
#include "platform/diskuse.h"
#include "platform/elevation.h"
#include "platform/io.h"
#include "platform/mounts.h"
#include "platform/rootrights.h"

namespace salvor {

namespace {

// The GPT entry array is read in one request; the largest request the engine makes is 4 MiB, and a
// standard array (128 entries of 128 bytes) is 16 KiB.
constexpr uint64_t kMaxGptArrayBytes = 4ull << 20;

constexpr uint32_t kReplacement = 0xFFFD;

// Text a device or a boot sector holds, readable, without the blanks it is padded with.
std::string device_text(std::string_view bytes) { return std::string(lumivor::trim_ascii(lumivor::utf8_lossy(bytes))); }

std::string text_at(std::span<const uint8_t> bytes, size_t from, size_t to) {
    if (from >= bytes.size()) return {};
    to = std::min(to, bytes.size());
    return device_text(std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, to - from));
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// UTF-16LE units up to the first zero unit or `max_units`, unpaired surrogates replaced.
std::string utf16le_name(const uint8_t* p, size_t max_units) {
    std::string out;
    for (size_t i = 0; i < max_units; ++i) {
        const uint32_t u = p[2 * i] | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < max_units) {
            const uint32_t v = p[2 * i + 2] | (static_cast<uint32_t>(p[2 * i + 3]) << 8);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                lumivor::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        lumivor::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    return out;
}

constexpr std::array<uint8_t, 16> kBasicDataGuid = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

lumivor::Result<std::vector<PartitionEntry>> parse_gpt(const DeviceHandle& handle, uint32_t sector_size) {
    auto header = read_at(handle, sector_size, sector_size, 512);
    if (!header) return lumivor::fail(header.error());
    const auto& h = *header;
    if (h.size() < 92 || std::string_view(reinterpret_cast<const char*>(h.data()), 8) != "EFI PART")
        return lumivor::fail("GPT 头签名不匹配");
    const uint64_t array_lba = le64(&h[72]);
    const uint32_t count = le32(&h[80]);
    const uint32_t entry_size = le32(&h[84]);
    // Both numbers come from the disk: their product sizes one allocation, and the array's byte
    // offset must not wrap around.
    const auto array_at = byte_address(array_lba, 0, sector_size);
    if (count < 1 || count > 512 || entry_size < 128 ||
        static_cast<uint64_t>(count) * entry_size > kMaxGptArrayBytes || !array_at)
        return lumivor::fail("GPT 分区表参数异常");
    auto array = read_at(handle, sector_size, *array_at, static_cast<uint64_t>(count) * entry_size);
    if (!array) return lumivor::fail(array.error());
    const auto& a = *array;
    std::vector<PartitionEntry> parts;
    for (uint64_t i = 0; i < count && i * entry_size + 128 <= a.size(); ++i) {
        const uint8_t* e = a.data() + i * entry_size;
        if (std::all_of(e, e + 16, [](uint8_t b) { return b == 0; })) continue;
        const uint64_t first = le64(e + 32), last = le64(e + 40);
        if (last < first) continue;
        std::string name = utf16le_name(e + 56, 36);
        if (name.empty()) {
            if (std::equal(kBasicDataGuid.begin(), kBasicDataGuid.end(), e)) {
                name = "基本数据";
            } else {
                for (int k = 0; k < 16; ++k) name += fmt::format("{:02x}", e[k]);
            }
        }
        PartitionEntry p;
        p.start_lba = first;
        // A full-range entry (0..2^64-1) would wrap to 0 sectors; it is as large as can be said.
        p.sectors = (last - first == std::numeric_limits<uint64_t>::max()) ? last - first : last - first + 1;
        p.type = "GPT:" + name;
        parts.push_back(std::move(p));
    }
    return parts;
}

std::string bus_text(platform::BusKind bus) {
    switch (bus) {
    case platform::BusKind::Usb: return "USB";
    case platform::BusKind::Sata: return "SATA";
    case platform::BusKind::Nvme: return "NVMe";
    case platform::BusKind::Unknown: break;
    }
    return "未知";
}

std::string smart_json(SmartState s) {
    switch (s) {
    case SmartState::Ok: return "\"ok\"";
    case SmartState::Warn: return "\"warn\"";
    case SmartState::Absent: break;
    }
    return "null";
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

// A file system written straight onto the whole device, without a partition table (many USB sticks,
// and cards formatted on a computer): one volume from sector 0 to the end. A FAT, exFAT or NTFS boot
// sector carries the 55 AA of a partition table, and boot code where the table's entries would be, so it
// is told apart by the file system it announces, as the scan's block size does. Any other file system
// libblkid knows counts only where no partition table stands: a hybrid installer image holds one on the
// whole device and its partitions beside it.
std::optional<PartitionEntry> whole_device_volume(const DeviceHandle& handle, bool has_partitions) {
    auto boot = read_at(handle, handle.sector_size, 0, 512);
    const bool fat_like = boot && boot->size() == 512 && !fs_from_boot_sector(*boot).empty();
    if (!fat_like && (has_partitions || platform::probe_volume(handle.fd.get(), 0, handle.length).fs.empty()))
        return std::nullopt;
    PartitionEntry p;
    p.start_lba = 0;
    p.sectors = handle.length / handle.sector_size;
    p.type = "整盘（无分区表）";
    return p;
}

// The device list's mark of a disk in use, in words.
std::string in_use_text(std::string_view key) {
    if (key == "system") return "装着系统";
    if (key == "mounted") return "有文件系统正在使用";
    if (key == "swap") return "用作交换空间";
    if (key == "raid") return "磁盘阵列（RAID）成员";
    if (key == "lvm") return "逻辑卷或加密卷成员";
    if (key == "held") return "正被系统占用";
    if (key == "image") return "读的是你打不开的镜像文件";
    return std::string(key);
}

std::string drive_path(uint32_t n) { return fmt::format("\\\\.\\PhysicalDrive{}", n); }

}  // namespace

std::string mbr_type_text(uint8_t type) {
    const char* name = nullptr;
    switch (type) {
    case 0x01: name = "FAT12"; break;
    case 0x04: name = "FAT16 <32M"; break;
    case 0x05: name = "扩展分区"; break;
    case 0x06: name = "FAT16"; break;
    case 0x07: name = "NTFS/exFAT"; break;
    case 0x0B: name = "FAT32"; break;
    case 0x0C: name = "FAT32 LBA"; break;
    case 0x0E: name = "FAT16 LBA"; break;
    case 0x0F: name = "扩展 LBA"; break;
    case 0x27: name = "Windows RE"; break;
    case 0x82: name = "Linux swap"; break;
    case 0x83: name = "Linux"; break;
    case 0xEE: name = "GPT 保护"; break;
    case 0xEF: name = "EFI 系统"; break;
    default: return fmt::format("type=0x{:02X}", type);
    }
    return fmt::format("{} (0x{:02X})", name, type);
}

std::string fs_from_boot_sector(std::span<const uint8_t> sector) {
    const std::string oem = text_at(sector, 3, 11);
    auto fat32_at_82 = [&] {
        const std::string t = text_at(sector, 82, 90);
        return lumivor::char_count(t) > 4 && t.starts_with("FAT32");
    };
    if (oem == "NTFS") return "NTFS";
    if (oem == "EXFAT" || oem == "exFAT") return "exFAT";
    if (oem == "MSDOS5.0" || oem == "MSWIN4.1" || oem.starts_with("mkfs")) {
        if (fat32_at_82()) return "FAT32";
        const std::string t = text_at(sector, 54, 62);
        if (lumivor::char_count(t) > 4 && t.starts_with("FAT16")) return "FAT16";
        if (lumivor::char_count(t) > 4 && t.starts_with("FAT12")) return "FAT12";
        if (t.starts_with("FAT")) return t;
        return "FAT?";
    }
    return fat32_at_82() ? "FAT32" : "";
}

SmartState smart_verdict(std::span<const uint8_t, 512> data) {
    if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) return SmartState::Absent;
    // Off-line data collection status; bit 7 only says automatic collection is enabled. Never run,
    // finished without error, running, suspended or aborted by the host are all healthy states; a
    // run the device itself aborted with a fatal error, and reserved or vendor values, are not.
    const uint8_t status = data[362] & 0x7F;
    return (status == 0x00 || (status >= 0x02 && status <= 0x05)) ? SmartState::Ok : SmartState::Warn;
}

lumivor::Result<std::vector<PartitionEntry>> parse_partition_table(const DeviceHandle& handle, uint32_t sector_size) {
    if (sector_size == 0) sector_size = 512;
    auto mbr = read_at(handle, sector_size, 0, 512);
    if (!mbr) return lumivor::fail(mbr.error());
    const auto& m = *mbr;
    if (m.size() < 512 || m[510] != 0x55 || m[511] != 0xAA) return lumivor::fail("无 MBR 签名");
    static constexpr size_t kEntries[] = {446, 462, 478, 494};
    for (size_t at : kEntries)
        if (m[at + 4] == 0xEE) return parse_gpt(handle, sector_size);
    std::vector<PartitionEntry> parts;
    for (size_t at : kEntries) {
        const uint8_t type = m[at + 4];
        const uint32_t start = le32(&m[at + 8]), count = le32(&m[at + 12]);
        if (type == 0 || count == 0) continue;
        PartitionEntry p;
        p.start_lba = start;
        p.sectors = count;
        p.type = mbr_type_text(type);
        parts.push_back(std::move(p));
    }
    return parts;
}

std::optional<std::string> disk_serial(const std::string& path) {
    const auto disk = platform::find_whole_disk(path);
    if (!disk) return std::nullopt;
    std::string serial = device_text(platform::disk_properties(disk->name).serial);
    if (serial.empty()) return std::nullopt;
    return serial;
}

bool holds_system(const std::vector<VolumeInfo>& volumes, uint32_t number) {
    return std::any_of(volumes.begin(), volumes.end(),
                       [&](const VolumeInfo& v) { return v.letter == 'C' && v.disk_number == number; });
}

// A volume that does not answer is listed as one that answers no query: no file system, label or sizes,
// so that nothing takes it for a place to save to.
static VolumeInfo volume_info(const platform::MountedVolume& m) {
    const platform::SpaceAnswer& space = m.space;
    VolumeInfo v;
    v.letter = m.letter;
    v.disk_number = m.disk_number;
    v.starting_offset = m.disk_number ? m.starting_offset : 0;
    if (space.answered) {
        v.fs = lumivor::utf8_lossy(m.fs);
        v.label = lumivor::utf8_lossy(m.label);
    }
    v.drive_type = m.drive_type;
    v.root = m.mount_point;  // the path as the system has it; written out as valid UTF-8
    if (space.space) {
        v.total_bytes = space.space->total_bytes;
        v.free_bytes = space.space->free_bytes;
    }
    return v;
}

std::vector<VolumeInfo> enumerate_volumes() {
    std::vector<VolumeInfo> out;
    for (const auto& m : platform::mounted_volumes()) out.push_back(volume_info(m));
    return out;
}

std::vector<VolumeInfo> identify_volumes() {
    std::vector<VolumeInfo> out;
    for (const auto& m : platform::identify_volumes()) out.push_back(volume_info(m));
    return out;
}

namespace {

// What a disk's content says (its SMART verdict, identity and partitions), as read from its open handle, and
// the warning its reading gave.
struct DiskContent {
    SmartState smart = SmartState::Absent;
    std::string fingerprint;
    std::vector<PartitionEntry> partitions;
    std::string warning;
};

DiskContent read_disk_content(const platform::WholeDisk& whole, const DeviceHandle& handle, const std::string& serial,
                              const std::vector<VolumeInfo>& volumes) {
    DiskContent c;
    const uint32_t sector_size = handle.sector_size;
    if (auto data = platform::ata_smart_data(whole, handle.fd.get())) c.smart = smart_verdict(*data);
    auto parts = parse_partition_table(handle, sector_size);
    c.fingerprint = fingerprint_of(identity_basis(handle, parts, serial));
    if (auto volume = whole_device_volume(handle, parts && !parts->empty())) {
        c.partitions.push_back(std::move(*volume));
    } else if (parts) {
        c.partitions = std::move(*parts);
    } else {
        c.warning = fmt::format("  [warn] 解析 {} 分区表失败: {}\n", drive_path(whole.number), parts.error());
    }
    uint32_t index = 0;
    for (auto& p : c.partitions) {
        p.index = ++index;
        const auto at = byte_address(p.start_lba, 0, sector_size);
        const bool addressable = at.has_value();
        const uint64_t offset = at.value_or(0);
        if (addressable) {
            auto boot = read_at(handle, sector_size, offset, 512);
            if (boot && boot->size() == 512) p.fs = fs_from_boot_sector(*boot);
        }
        for (const auto& v : volumes) {
            if (!addressable || v.disk_number != whole.number || v.starting_offset != offset) continue;
            p.label = v.label;
            p.letter = v.letter;
            p.mount_point = v.root;
            if (p.fs.empty()) p.fs = v.fs;
            break;
        }
        // A card that is not mounted still carries its name, and users know their cards by it; and
        // a file system the boot sector does not name (ext4 and the like) is still one the computer
        // reads.
        if (addressable && (!p.letter || p.fs.empty())) {
            const auto probed = platform::probe_volume(handle.fd.get(), offset, saturating_mul(p.sectors, sector_size));
            if (!p.letter) p.label = lumivor::utf8_lossy(probed.label);
            if (p.fs.empty()) p.fs = lumivor::utf8_lossy(probed.fs);
        }
    }
    return c;
}

// DiskContent as a child passes it back: numbers as 8 bytes, texts as their 8-byte length and bytes.
void put_number(std::string& out, uint64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }

void put_text(std::string& out, const std::string& text) {
    put_number(out, text.size());
    out += text;
}

std::string content_record(const DiskContent& c) {
    std::string out;
    put_number(out, static_cast<uint64_t>(c.smart));
    put_text(out, c.fingerprint);
    put_text(out, c.warning);
    put_number(out, c.partitions.size());
    for (const auto& p : c.partitions) {
        put_number(out, p.index);
        put_number(out, p.start_lba);
        put_number(out, p.sectors);
        put_text(out, p.fs);
        put_text(out, p.label);
        put_text(out, p.letter ? std::string(1, *p.letter) : std::string());
        put_text(out, p.type);
        put_text(out, p.mount_point);
    }
    return out;
}

// The record back; nothing when it is not one whole record.
class RecordReader {
public:
    explicit RecordReader(std::string_view bytes) : rest_(bytes) {}
    bool number(uint64_t& n) {
        if (rest_.size() < sizeof n) return false;
        std::memcpy(&n, rest_.data(), sizeof n);
        rest_.remove_prefix(sizeof n);
        return true;
    }
    bool text(std::string& t) {
        uint64_t size = 0;
        if (!number(size) || size > rest_.size()) return false;
        t.assign(rest_.substr(0, size));
        rest_.remove_prefix(size);
        return true;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

std::optional<DiskContent> content_from_record(std::string_view bytes) {
    RecordReader r(bytes);
    DiskContent c;
    uint64_t smart = 0, count = 0;
    if (!r.number(smart) || smart > static_cast<uint64_t>(SmartState::Warn) || !r.text(c.fingerprint) ||
        !r.text(c.warning) || !r.number(count))
        return std::nullopt;
    c.smart = static_cast<SmartState>(smart);
    for (uint64_t i = 0; i < count; ++i) {
        PartitionEntry p;
        uint64_t index = 0;
        std::string letter;
        if (!r.number(index) || index > std::numeric_limits<uint32_t>::max() || !r.number(p.start_lba) ||
            !r.number(p.sectors) || !r.text(p.fs) || !r.text(p.label) || !r.text(letter) || letter.size() > 1 ||
            !r.text(p.type) || !r.text(p.mount_point))
            return std::nullopt;
        p.index = static_cast<uint32_t>(index);
        if (!letter.empty()) p.letter = letter[0];
        c.partitions.push_back(std::move(p));
    }
    if (!r.done()) return std::nullopt;
    return c;
}

// A disk's content is read in a child of its own, so that a disk stuck in I/O (a card reader that never
// answers) holds the list for a few seconds only; the child keeps the disk's descriptor and its answer pipe
// alone. The children allocate: glibc keeps its allocator and stdio usable in a forked child.
// A GPT of 512 entries, each with its texts and a mount point of PATH_MAX, stays well below this.
constexpr size_t kMaxContentRecord = 8u << 20;
constexpr const char* kNoAnswer = "磁盘没有响应";

}  // namespace

std::vector<PhysicalDisk> enumerate_physical_drives(const std::vector<VolumeInfo>& volumes,
                                                    std::vector<UnopenedDisk>* unopened) {
    struct Opened {
        platform::WholeDisk whole;
        DeviceHandle handle;
        std::string serial;
        size_t listed;  // its place in `disks`
    };
    std::vector<PhysicalDisk> disks;
    std::vector<Opened> opened;
    for (const auto& whole : platform::whole_disks()) {
        const uint32_t n = whole.number;
        const std::string path = drive_path(n);
        PhysicalDisk d;
        d.number = n;
        d.dev_path = whole.dev_path;
        const auto props = platform::disk_properties(whole.name);
        d.vendor = device_text(props.vendor);
        d.model = device_text(props.model);
        d.bus_type = bus_text(props.bus);
        d.is_removable = props.removable_media;
        d.media = props.media;
        d.is_system = holds_system(volumes, n);
        DeviceHandle handle;
        std::optional<CardRefusal> refused;
        if (int err = open_device(path, handle, &refused); err != 0) {
            // A disk in use is listed for what the kernel says of it, and marked; not a byte of it is read.
            if (refused && refused->bar.whole_disk) {
                d.in_use = platform::disk_use_key(refused->bar.use);
                d.size = platform::disk_size(whole.name);
                if (d.size != 0) disks.push_back(std::move(d));
            } else if (unopened) {
                unopened->push_back({path, whole.dev_path, lumivor::error_text(err)});
            }
            continue;
        }
        if (handle.length == 0) continue;
        d.size = handle.length;
        d.sector_size = handle.sector_size;
        opened.push_back({whole, std::move(handle), device_text(props.serial), disks.size()});
        disks.push_back(std::move(d));
    }

    std::vector<int> keep;
    for (const auto& o : opened) keep.push_back(o.handle.fd.get());
    const auto answers = platform::ask_in_children(
        opened.size(),
        [&](size_t i, int out) {
            const std::string record =
                content_record(read_disk_content(opened[i].whole, opened[i].handle, opened[i].serial, volumes));
            (void)platform::write_fully(out, record);
        },
        keep, kMaxContentRecord, platform::kAnswerWaitMs);
    for (size_t i = 0; i < opened.size(); ++i) {
        std::optional<DiskContent> content;
        if (!answers[i].started)
            content = read_disk_content(opened[i].whole, opened[i].handle, opened[i].serial, volumes);
        else if (answers[i].bytes)
            content = content_from_record(*answers[i].bytes);
        // A disk that did not answer is listed for what the kernel says of it, as one without partitions.
        if (!content) {
            content.emplace();
            content->warning =
                fmt::format("  [warn] 解析 {} 分区表失败: {}\n", drive_path(opened[i].whole.number), kNoAnswer);
        }
        PhysicalDisk& d = disks[opened[i].listed];
        d.smart = content->smart;
        d.fingerprint = std::move(content->fingerprint);
        d.partitions = std::move(content->partitions);
        std::fputs(content->warning.c_str(), stderr);
    }
    return disks;
}

std::string device_list_document(const std::string& generated_at, bool elevated,
                                 const std::vector<PhysicalDisk>& disks, const std::vector<VolumeInfo>& volumes) {
    std::string doc;
    doc += "{\n";
    doc += "  \"tool\": \"salvor\",\n";
    doc += "  \"kind\": \"device-list\",\n";
    doc += fmt::format("  \"generated_at\": \"{}\",\n", json_escape(generated_at));
    doc += fmt::format("  \"elevated\": {},\n", json_bool(elevated));
    doc += "  \"disks\": [\n";
    for (size_t i = 0; i < disks.size(); ++i) {
        const auto& d = disks[i];
        doc += "    {\n";
        doc += fmt::format("      \"number\": {},\n", d.number);
        doc += fmt::format("      \"size\": {},\n", d.size);
        doc += fmt::format("      \"sector_size\": {},\n", d.sector_size);
        doc += fmt::format("      \"vendor\": \"{}\",\n", json_escape(d.vendor));
        doc += fmt::format("      \"model\": \"{}\",\n", json_escape(d.model));
        doc += fmt::format("      \"bus_type\": \"{}\",\n", json_escape(d.bus_type));
        doc += fmt::format("      \"is_removable\": {},\n", json_bool(d.is_removable));
        doc += fmt::format("      \"is_system\": {},\n", json_bool(d.is_system));
        doc += fmt::format("      \"smart\": {},\n", smart_json(d.smart));
        doc += fmt::format("      \"media\": {},\n", d.media ? std::to_string(d.media) : "null");
        doc += "      \"partitions\": [\n";
        for (size_t k = 0; k < d.partitions.size(); ++k) {
            const auto& p = d.partitions[k];
            const std::string letter = p.letter ? fmt::format("\"{}\"", *p.letter) : "null";
            const std::string mount =
                p.mount_point.empty() ? "null" : fmt::format("\"{}\"", json_escape(lumivor::utf8_lossy(p.mount_point)));
            doc += fmt::format(
                "        {{\"index\": {}, \"start_lba\": {}, \"sectors\": {}, \"fs\": \"{}\", \"label\": \"{}\", "
                "\"letter\": {}, \"type\": \"{}\", \"mount_point\": {}}}{}\n",
                p.index, p.start_lba, p.sectors, json_escape(p.fs), json_escape(p.label), letter,
                json_escape(p.type), mount, k + 1 < d.partitions.size() ? "," : "");
        }
        doc += "      ],\n";
        doc += fmt::format("      \"dev\": \"{}\",\n", json_escape(lumivor::utf8_lossy(d.dev_path)));
        doc += fmt::format("      \"fingerprint\": {},\n", d.fingerprint.empty() ? "null" : "\"" + d.fingerprint + "\"");
        doc += fmt::format("      \"in_use\": {}\n", d.in_use.empty() ? "null" : "\"" + d.in_use + "\"");
        doc += fmt::format("    }}{}\n", i + 1 < disks.size() ? "," : "");
    }
    doc += "  ],\n";
    doc += "  \"volumes\": [\n";
    for (size_t i = 0; i < volumes.size(); ++i) {
        const auto& v = volumes[i];
        doc += fmt::format(
            "    {{\"letter\": \"{}\", \"disk_number\": {}, \"starting_offset\": {}, \"fs\": \"{}\", \"label\": \"{}\", "
            "\"total_bytes\": {}, \"free_bytes\": {}, \"drive_type\": {}, \"root\": \"{}\"}}{}\n",
            v.letter, v.disk_number ? std::to_string(*v.disk_number) : "null", v.starting_offset,
            json_escape(v.fs), json_escape(v.label), v.total_bytes, v.free_bytes, v.drive_type,
            json_escape(lumivor::utf8_lossy(v.root)), i + 1 < volumes.size() ? "," : "");
    }
    doc += "  ]\n";
    doc += "}\n";
    return doc;
}

std::string disk_listing(const std::vector<PhysicalDisk>& disks, bool elevated,
                         const std::vector<UnopenedDisk>& unopened) {
    std::string out = "== 物理磁盘枚举（管理员权限下执行）==\n";
    for (const auto& d : disks) {
        out += fmt::format("物理磁盘 {}  {}  扇区 {}  ({})\n", d.number, human_size(d.size), d.sector_size,
                           drive_path(d.number));
        if (!d.in_use.empty())
            out += fmt::format("    （{}，管理员身份不读这块盘）\n", in_use_text(d.in_use));
        else if (d.partitions.empty())
            out += "    （无分区表 / 未分区）\n";
        for (const auto& p : d.partitions) {
            out += fmt::format("    ├ 分区{}  起始 LBA {} 容量 {} 文件系统 {} 卷标 {} 盘符 {}  类型 {}\n", p.index,
                               lumivor::pad_chars(std::to_string(p.start_lba), 12),
                               lumivor::pad_chars(human_size(saturating_mul(p.sectors, d.sector_size)), 10),
                               lumivor::pad_chars(p.fs.empty() ? "未知" : p.fs, 6),
                               lumivor::pad_chars(p.label.empty() ? "-" : p.label, 10),
                               p.letter ? fmt::format("{}:", *p.letter) : "-", p.type);
        }
    }
    if (!disks.empty()) return out;
    // Rights are only the likely cause when the engine lacks them; with them, the system's own reasons
    // say what is wrong.
    if (!elevated) return out + "未发现物理磁盘（需要管理员权限？）\n";
    if (unopened.empty()) return out + "未发现物理磁盘\n";
    out += "未发现物理磁盘：以下磁盘打不开\n";
    for (const auto& u : unopened) out += fmt::format("    {}  {}：{}\n", u.drive, u.device, u.reason);
    return out;
}

std::string volume_listing(const std::vector<VolumeInfo>& volumes) {
    std::string out = "\n== 逻辑卷 ==\n";
    for (const auto& v : volumes) {
        out += fmt::format("  {}:  {} 卷标 {} 总容量 {} 可用 {} 物理磁盘 {}  起始偏移 {}  挂载点 {}\n", v.letter,
                           lumivor::pad_chars(v.fs.empty() ? "?" : v.fs, 8), lumivor::pad_chars(v.label.empty() ? "-" : v.label, 12),
                           lumivor::pad_chars(human_size(v.total_bytes), 10), lumivor::pad_chars(human_size(v.free_bytes), 10),
                           v.disk_number ? std::to_string(*v.disk_number) : "?", v.starting_offset,
                           lumivor::utf8_lossy(v.root));
    }
    return out;
}

std::string device_name_for_user(const std::string& device) {
    if (const auto disk = platform::find_whole_disk(device)) return lumivor::utf8_lossy(disk->dev_path);
    // The number is the programs' own: she finds it nowhere on her system.
    if (device.starts_with("\\\\.\\") && disk_number_from_path(device)) return "扫描时的那张卡（现在不在电脑上）";
    return lumivor::utf8_lossy(device);
}

int cmd_list(const Args& args) {
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    // Every disk is opened for the list (open_device) and the volumes are identified with root's rights;
    // nothing of hers is read.
    const bool elevated = platform::is_elevated();
    const auto volumes = identify_volumes();
    if (json) {
        const auto disks = enumerate_physical_drives(volumes);
        std::fputs(device_list_document(lumivor::local_timestamp(), elevated, disks, volumes).c_str(), stdout);
        std::fflush(stdout);
        return lumivor::kExitDone;
    }
    if (!elevated)
        std::fputs("⚠ 当前不是管理员权限：裸盘枚举/扫描会失败或信息不全，请用管理员终端重试\n\n", stderr);
    std::vector<UnopenedDisk> unopened;
    const auto disks = enumerate_physical_drives(volumes, &unopened);
    std::fputs(disk_listing(disks, elevated, unopened).c_str(), stdout);
    std::fputs(volume_listing(volumes).c_str(), stdout);
    std::fflush(stdout);
    return lumivor::kExitDone;
}

}  // namespace salvor
