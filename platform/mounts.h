#pragma once
// Mounted file systems seen as drive letters: C is the file system at "/", then D, E, ... go to the
// other mounted block-device file systems in mount-point order. Each carries the Windows name of its
// file system, its label and the whole disk (of the table in disks.h) and byte offset it starts at.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blockdev.h"
#include "platform/roots.h"

namespace platform {

// One line of /proc/<pid>/mountinfo, the fields we use.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;         // the directory of the file system mounted here ("/" unless a bind mount)
    std::string mount_point;  // unescaped
    std::string fstype;
    std::string source;       // unescaped; "/dev/sdb1", "overlay", ...
};

// Whether a mount's source text may stand for its block device: only where the kernel gives the mount an
// anonymous number (btrfs and others), and never for FUSE, whose source is whatever its mounter wrote
// (any user can mount one naming "/dev/loop26"). Elsewhere the device number alone says which disk it is.
bool source_names_device(const MountEntry& m);

// A path as mountinfo and /proc/swaps write it, with blank, tab, line end and backslash as \ooo.
std::string unescape_octal(std::string_view s);

// Malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

struct MountedVolume {
    char letter = 'C';
    std::string mount_point;
    std::string device;                   // kernel name of the mounted block device; may be empty for "/"
    std::string fs;                       // "FAT32", "exFAT", "NTFS", or the Linux name ("ext4")
    std::string label;                    // empty when none
    std::optional<uint32_t> disk_number;  // N of \\.\PhysicalDriveN holding the (first) extent
    uint64_t starting_offset = 0;         // byte offset of the extent on that disk; 0 when unknown
    uint32_t drive_type = 3;              // 2 removable (or on USB), 3 fixed
    SpaceAnswer space;                    // of the folder it is mounted on (nearest_volume_space)
};

// In letter order; at most C..Z. Never fails: what cannot be found stays empty or absent. The superblock
// and space of each volume are asked in children (ask_in_children), for kAnswerWaitMs in all: a volume
// that does not answer holds its caller no longer.
std::vector<MountedVolume> mounted_volumes(const SystemRoots& roots = system_roots());

// The Windows name of a file system: `fstype` from mountinfo, `probed_type` and `fat_version` what the
// boot sector says (libblkid TYPE and VERSION, or udev's ID_FS_TYPE and ID_FS_VERSION), either may be empty.
// A FUSE block file system ("fuseblk") is named by what was probed alone, and "fuseblk" when nothing was.
std::string windows_fs_name(const std::string& fstype, const std::string& probed_type,
                            const std::string& fat_version);

// What the superblock at `offset` of an open device, `size` bytes long, says of its file system, mounted
// or not: `fs` its name as windows_fs_name gives it, empty unless libblkid knows it as a file system (a
// swap area, an encrypted or RAID member is none a user can read); `label` empty when it has none.
struct ProbedVolume {
    std::string fs;
    std::string label;
};
ProbedVolume probe_volume(int fd, uint64_t offset, uint64_t size);

// ---- The block devices the kernel shows under <sysfs>/block ----

// The first line of a sysfs attribute without trailing blanks or carriage return; empty when unreadable.
std::string sysfs_attr(const std::filesystem::path& p);

// The entry names of a folder, sorted; empty when it cannot be listed.
std::vector<std::string> sorted_dir_names(const std::filesystem::path& dir);

// A whole device of <sysfs>/block or one of its partitions.
struct BlockDevice {
    std::string name;
    std::string parent;  // the whole device, for a partition
    std::string dev;     // "maj:min"
};

// Whole devices in name order, each followed by its partitions in name order.
std::vector<BlockDevice> block_devices(const SystemRoots& roots);

// The device of that kernel name, or nullptr.
const BlockDevice* find_block_device(const std::vector<BlockDevice>& devs, const std::string& name);

}  // namespace platform
