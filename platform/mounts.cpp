#include "platform/mounts.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "base/decimal.h"
#include "platform/disks.h"
#include "platform/io.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::optional<unsigned> parse_uint(std::string_view s) {
    const auto v = lumivor::parse_digits(s, UINT_MAX);
    if (!v) return std::nullopt;
    return static_cast<unsigned>(*v);
}

// The kernel name of the block device a mount comes from: by device number, else (btrfs and others
// report an anonymous number) by the source path where it may stand for one (source_names_device).
std::string mounted_device(const MountEntry& m, const std::vector<BlockDevice>& devs, const SystemRoots& roots) {
    if (m.major != 0) {
        const std::string dev = std::to_string(m.major) + ":" + std::to_string(m.minor);
        for (const auto& d : devs)
            if (d.dev == dev) return d.name;
        return {};
    }
    if (!source_names_device(m) || !m.source.starts_with("/dev/")) return {};
    std::error_code ec;
    const fs::path under_dev = fs::path(roots.dev) / m.source.substr(5);
    const fs::path resolved = fs::canonical(under_dev, ec);
    if (!ec && find_block_device(devs, resolved.filename().string())) return resolved.filename().string();
    const std::string base = fs::path(m.source).filename().string();
    if (m.source.starts_with("/dev/mapper/")) {
        for (const auto& d : devs)
            if (d.parent.empty() && sysfs_attr(fs::path(roots.sysfs) / "block" / d.name / "dm" / "name") == base)
                return d.name;
        return {};
    }
    if (find_block_device(devs, base)) return base;
    return {};
}

// Where block device <name> begins on a whole disk: the disk's kernel name and the byte offset, through
// partitions (start × 512) and device-mapper/md members (the first member by name).
struct DiskExtent {
    std::string disk;
    uint64_t offset = 0;
};

std::optional<DiskExtent> extent_of(const std::string& name, const std::vector<BlockDevice>& devs,
                                    const SystemRoots& roots, int depth) {
    const BlockDevice* d = find_block_device(devs, name);
    if (!d || depth > 8) return std::nullopt;
    const fs::path block = fs::path(roots.sysfs) / "block";
    if (!d->parent.empty()) {
        // The kernel counts partition starts in 512-byte units whatever the sector size.
        const auto sectors = lumivor::parse_digits(sysfs_attr(block / d->parent / d->name / "start"), UINT64_MAX / 512);
        return DiskExtent{d->parent, sectors.value_or(0) * 512};
    }
    const auto slaves = sorted_dir_names(block / name / "slaves");
    if (!slaves.empty()) return extent_of(slaves.front(), devs, roots, depth + 1);
    return DiskExtent{name, 0};
}

struct Probe {
    std::string type, version, label, usage;
};

// What libblkid reads of the superblock the probe is set on; the probe is freed.
Probe read_superblock(blkid_probe pr) {
    Probe p;
    if (!pr) return p;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION |
                                                  BLKID_SUBLKS_USAGE);
    if (blkid_do_safeprobe(pr) == 0) {
        auto get = [&](const char* key) -> std::string {
            const char* value = nullptr;
            size_t len = 0;
            if (blkid_probe_lookup_value(pr, key, &value, &len) != 0 || !value) return {};
            std::string s(value, len);
            return s.substr(0, s.find('\0'));
        };
        p.type = get("TYPE");
        p.version = get("VERSION");
        p.label = get("LABEL");
        p.usage = get("USAGE");
    }
    blkid_free_probe(pr);
    return p;
}

Probe probe_superblock(const std::string& dev_path) {
    return read_superblock(blkid_new_probe_from_filename(dev_path.c_str()));
}

// The file system a FUSE block file system's daemon serves, by its program's name, for a reader that
// may read neither the device nor udev's records: the type libblkid gives it, or empty.
std::string fuse_daemon_type(std::string_view program) {
    const std::string_view name = program.substr(program.rfind('/') + 1);
    for (std::string_view exfat : {"exfat-fuse", "mount.exfat-fuse", "mount.exfat"})
        if (name == exfat) return "exfat";
    for (std::string_view ntfs : {"ntfs-3g", "lowntfs-3g", "mount.ntfs-3g", "mount.lowntfs-3g", "mount.ntfs"})
        if (name == ntfs) return "ntfs";
    return {};
}

// What the daemons whose command line names `source` (the device a FUSE block file system was mounted
// from, as mountinfo shows it) serve, when they agree; every user may read a command line. Only one file
// system at a time can be mounted from a block device, so it is that one's daemon.
std::string fuse_source_type(const std::string& source, const SystemRoots& roots) {
    const std::string argument = std::string(1, '\0') + source + '\0';
    std::string found;
    for (const auto& entry : sorted_dir_names(roots.proc)) {
        if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_sys_file((fs::path(roots.proc) / entry / "cmdline").string());
        const size_t end = cmdline.find('\0');
        if (end == std::string::npos) continue;
        const std::string type = fuse_daemon_type(std::string_view(cmdline).substr(0, end));
        if (type.empty() || cmdline.find(argument, end) == std::string::npos) continue;
        if (!found.empty() && found != type) return {};
        found = type;
    }
    return found;
}

// What a volume's child answers: the space of its mount point, then its superblock's type, version and
// label, each ended by a NUL (libblkid's values hold none).
struct VolumeRecord {
    uint64_t found = 0;
    uint64_t total = 0;
    uint64_t free = 0;
};

std::string volume_record(const std::optional<VolumeSpace>& space, const Probe& probe) {
    const VolumeRecord r{space ? 1u : 0u, space ? space->total_bytes : 0, space ? space->free_bytes : 0};
    std::string out(reinterpret_cast<const char*>(&r), sizeof r);
    for (const std::string* text : {&probe.type, &probe.version, &probe.label}) out += *text + '\0';
    return out;
}

bool read_volume_record(const std::string& bytes, SpaceAnswer& space, Probe& probe) {
    if (bytes.size() < sizeof(VolumeRecord)) return false;
    VolumeRecord r;
    std::memcpy(&r, bytes.data(), sizeof r);
    std::string* texts[] = {&probe.type, &probe.version, &probe.label};
    size_t at = sizeof r;
    for (std::string* text : texts) {
        const size_t end = bytes.find('\0', at);
        if (end == std::string::npos) return false;
        *text = bytes.substr(at, end - at);
        at = end + 1;
    }
    space = SpaceAnswer{true, r.found ? std::optional<VolumeSpace>(VolumeSpace{r.total, r.free}) : std::nullopt};
    return at == bytes.size();
}

// A label, type and version are a few hundred bytes at most.
constexpr size_t kMaxVolumeRecord = 64 << 10;

}  // namespace

ProbedVolume probe_volume(int fd, uint64_t offset, uint64_t size) {
    blkid_probe pr = blkid_new_probe();
    if (!pr) return {};
    if (blkid_probe_set_device(pr, fd, static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(size)) != 0) {
        blkid_free_probe(pr);
        return {};
    }
    const Probe p = read_superblock(pr);
    ProbedVolume v;
    if (p.usage == "filesystem" && !p.type.empty()) v.fs = windows_fs_name(p.type, p.type, p.version);
    v.label = p.label;
    return v;
}

bool source_names_device(const MountEntry& m) {
    const bool fuse = m.fstype == "fuse" || m.fstype == "fuseblk" || m.fstype.starts_with("fuse.");
    return m.major == 0 && !fuse;
}

std::string unescape_octal(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string sysfs_attr(const fs::path& p) {
    std::string text = read_sys_file(p.string());
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

std::vector<std::string> sorted_dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<BlockDevice> block_devices(const SystemRoots& roots) {
    std::vector<BlockDevice> out;
    const fs::path block = fs::path(roots.sysfs) / "block";
    for (const auto& disk : sorted_dir_names(block)) {
        out.push_back({disk, "", sysfs_attr(block / disk / "dev")});
        for (const auto& child : sorted_dir_names(block / disk)) {
            // The kernel names a partition after its disk (sdb1, mmcblk0p1); the disk's many attribute
            // entries are not looked at one by one.
            std::error_code ec;
            if (child.starts_with(disk) && fs::exists(block / disk / child / "partition", ec))
                out.push_back({child, disk, sysfs_attr(block / disk / child / "dev")});
        }
    }
    return out;
}

const BlockDevice* find_block_device(const std::vector<BlockDevice>& devs, const std::string& name) {
    for (const auto& d : devs)
        if (d.name == name) return &d;
    return nullptr;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        auto f = split_blanks(line);
        // id parent maj:min root mount-point options [optional...] - fstype source super-options
        auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
        const size_t colon = f[2].find(':');
        if (colon == std::string_view::npos) continue;
        auto maj = parse_uint(f[2].substr(0, colon)), min = parse_uint(f[2].substr(colon + 1));
        if (!maj || !min) continue;
        MountEntry m;
        m.major = *maj;
        m.minor = *min;
        m.root = unescape_octal(f[3]);
        m.mount_point = unescape_octal(f[4]);
        m.fstype = std::string(dash[1]);
        m.source = unescape_octal(dash[2]);
        out.push_back(std::move(m));
    }
    return out;
}

std::string windows_fs_name(const std::string& fstype, const std::string& probed_type,
                            const std::string& fat_version) {
    // A FUSE block file system is what its superblock says (NTFS through ntfs-3g, exFAT through
    // exfat-fuse): the type name is the same for every one.
    const bool fuse = fstype == "fuseblk";
    const std::string& type = fuse ? probed_type : fstype;
    if (type == "vfat" || type == "msdos" || type == "fat") {
        if (fat_version == "FAT12" || fat_version == "FAT16" || fat_version == "FAT32") return fat_version;
        return "FAT";
    }
    if (type == "exfat") return "exFAT";
    if (type == "ntfs" || type == "ntfs3") return "NTFS";
    return fuse && type.empty() ? fstype : type;
}

std::vector<MountedVolume> mounted_volumes(const SystemRoots& roots) {
    // Whole file; mount tables of a few thousand lines are still far below this bound.
    const auto mounts = parse_mountinfo(read_sys_file(roots.mountinfo, 16 << 20));
    const auto devs = block_devices(roots);

    struct Candidate {
        MountEntry m;
        std::string device;
        size_t order;
    };
    // A mount point mounted over again shows its last mount.
    std::map<std::string, Candidate> by_point;
    for (size_t i = 0; i < mounts.size(); ++i) {
        const MountEntry& m = mounts[i];
        std::string device = mounted_device(m, devs, roots);
        if (device.empty() && m.mount_point != "/") {
            by_point.erase(m.mount_point);
            continue;
        }
        by_point[m.mount_point] = Candidate{m, device, i};
    }

    std::vector<Candidate> candidates;
    for (auto& [point, c] : by_point) {
        if (point == "/boot" || point == "/boot/efi" || point.starts_with("/snap/")) continue;
        candidates.push_back(c);
    }
    // One letter per device: "/" first, then a mount of the file system's own root over a bind mount
    // of one of its folders, then mount-point order.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        auto key = [](const Candidate& c) {
            return std::make_tuple(c.m.mount_point != "/", c.m.root != "/", c.m.mount_point);
        };
        return key(a) < key(b);
    });
    std::set<std::string> seen;
    std::vector<Candidate> kept;
    for (auto& c : candidates) {
        if (!c.device.empty() && !seen.insert(c.device).second) continue;
        kept.push_back(std::move(c));
    }
    std::sort(kept.begin(), kept.end(),
              [](const Candidate& a, const Candidate& b) { return a.m.mount_point < b.m.mount_point; });

    const auto table = whole_disks(roots);
    std::vector<MountedVolume> out;
    std::vector<MountEntry> mounts_kept;  // out[i]'s mount
    char next = 'D';
    for (const auto& c : kept) {
        std::optional<DiskExtent> extent;
        if (!c.device.empty()) extent = extent_of(c.device, devs, roots, 0);
        if (extent && is_snap_loop(extent->disk, roots)) continue;
        MountedVolume v;
        if (c.m.mount_point == "/") {
            v.letter = 'C';
        } else {
            if (next > 'Z') break;
            v.letter = next++;
        }
        v.mount_point = c.m.mount_point;
        v.device = c.device;
        if (extent) {
            for (const auto& d : table)
                if (d.name == extent->disk) {
                    v.disk_number = static_cast<uint32_t>(d.number);
                    v.starting_offset = extent->offset;
                }
            const fs::path base = fs::path(roots.sysfs) / "block" / extent->disk;
            // The disk's own removable flag: a card reader has it, an external USB disk does not and can
            // hold a save location.
            v.drive_type = sysfs_attr(base / "removable") == "1" ? 2 : 3;
        }
        out.push_back(std::move(v));
        mounts_kept.push_back(c.m);
    }
    // Reading a superblock and asking a file system for its space may never end (a disk stuck in I/O, a
    // FUSE daemon that stopped): each volume is asked in a child of its own, and one that does not answer
    // is not `answered`.
    const auto superblock = [&](const MountedVolume& v) {
        return v.device.empty() ? Probe{} : probe_superblock((fs::path(roots.dev) / v.device).string());
    };
    const auto asked = ask_in_children(
        out.size(),
        [&](size_t i, int answer) {
            (void)write_fully(answer, volume_record(nearest_volume_space(out[i].mount_point), superblock(out[i])));
        },
        {}, kMaxVolumeRecord, kAnswerWaitMs);
    for (size_t i = 0; i < out.size(); ++i) {
        MountedVolume& v = out[i];
        Probe probe;
        if (!asked[i].started) {
            probe = superblock(v);
            v.space = SpaceAnswer{true, nearest_volume_space(v.mount_point)};
        } else if (!asked[i].bytes || !read_volume_record(*asked[i].bytes, v.space, probe)) {
            probe = {};
            v.space = {};
        }
        std::string dev_number;
        if (const BlockDevice* d = v.device.empty() ? nullptr : find_block_device(devs, v.device)) dev_number = d->dev;
        // udev has the same answers from its own probe, readable without access to the device.
        if (probe.type.empty()) probe.type = udev_property(dev_number, "ID_FS_TYPE", roots);
        if (probe.type.empty() && mounts_kept[i].fstype == "fuseblk") probe.type = fuse_source_type(mounts_kept[i].source, roots);
        if (probe.version.empty()) probe.version = udev_property(dev_number, "ID_FS_VERSION", roots);
        v.label = probe.label.empty() ? udev_property(dev_number, "ID_FS_LABEL", roots) : probe.label;
        v.fs = windows_fs_name(mounts_kept[i].fstype, probe.type, probe.version);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const MountedVolume& a, const MountedVolume& b) { return a.letter < b.letter; });
    return out;
}

}  // namespace platform
