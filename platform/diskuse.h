#pragma once
// Whether a whole disk is in use by the running system, as the kernel shows it: a file system mounted
// from it, swap on it, a RAID or device-mapper (LVM, encryption) set built on it, the system itself, or
// a hold the kernel keeps on it that this mount namespace does not show (a container's or a service's
// mount). An engine run as root for a user reads none of these for her: raw reads of a disk in use would
// hand her what the file systems on it keep from her (other users' files, root's), and a session of hers
// could name any disk. Nor does it read a loop device over a file she could not read herself. Her own
// removable media, mounted for her under /media/<user> or /run/media/<user>, is hers to recover from.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/mounts.h"
#include "platform/roots.h"

namespace platform {

enum class DiskUse { Free, System, Mounted, Swap, Raid, DeviceMapper, Held, OthersImage };

// The key the device list writes for a use ("system", "mounted", "swap", "raid", "lvm", "held",
// "image"); empty for Free.
std::string_view disk_use_key(DiskUse use);

// What the kernel shows of its block devices, their users and mounts, recorded once, so that a disk is
// judged from one consistent picture (and tests can write the picture down).
struct BlockFacts {
    struct Node {
        std::string name;    // kernel name: sdb, sdb1, dm-0, md0, loop3
        std::string parent;  // the whole disk, for a partition
        std::string dev;     // "maj:min"
        std::vector<std::string> holders;  // kernel names of the devices built on this one
        std::string dm_name;       // /dev/mapper/<dm_name>, for a device-mapper device
        std::string backing_file;  // for a loop device
        bool removable = false;    // removable media or on USB (a whole disk's own)
        // What only trying shows (probe_for_user): an exclusive open of it failed, so the kernel holds it
        // for something; and, for a loop device, its backing file does not open for reading as the user.
        bool claimed = false;
        bool backing_barred = false;
    };
    std::vector<Node> nodes;
    std::vector<MountEntry> mounts;
    std::vector<std::string> swaps;  // the file names of /proc/swaps
};

BlockFacts read_block_facts(const SystemRoots& roots = system_roots());

// How whole disk `disk` is in use, for the user named `user`: through its partitions and whatever is
// built on them, the weightiest use first (System, Mounted, Swap, Raid, DeviceMapper, Held, OthersImage).
// A mount under /media/<user>/ or /run/media/<user>/ of a removable disk does not count. A claimed device
// counts as Held unless what this namespace shows of it explains the claim (a mount, a set built on it).
DiskUse disk_use(const BlockFacts& facts, const std::string& disk, const std::string& user);

// Fills in what only trying shows of whole disk `disk` and everything reading through it, for an engine
// elevated for `user`: which of them an exclusive open finds claimed (the kernel's own check, made with
// an open that reads nothing and is closed at once; a plain open of another reader never fails it, while
// PhotoRec's own open is exclusive, so a disk it is scanning shows as held until it ends), and,
// for a loop device, whether the file the kernel reads for it (not merely one at its recorded path)
// opens for reading with her identity. The nodes are opened with root's rights (claimed_exclusively and
// loop_backing of platform/rootrights.h), whatever identity the thread works with.
void probe_for_user(BlockFacts& facts, const std::string& disk, const FileOwner& user,
                    const SystemRoots& roots = system_roots());

// Why an engine elevated for a user may not read the block device at `path` or behind `fd`, probed for
// her: a block device that is no whole disk of the table (a partition, a dm or md device), or a whole
// disk in use. Nothing when it may: not elevated for anyone (the kernel decides then), not a block
// device, or a whole disk not in use. The rule of open_card (platform/rootrights.h), which asks it of
// the descriptor it opened, or of the name when the open failed.
struct DiskBar {
    bool whole_disk = false;
    DiskUse use = DiskUse::Free;
};
std::optional<DiskBar> bar_for_user(const std::string& path);
std::optional<DiskBar> bar_for_user(int fd);

}  // namespace platform
