/*
 * Decides whether a disk is in use in a way that should keep the invoking user from it.
 * read_block_facts takes a snapshot of block devices, mounts and swaps; probe_for_user adds what
 * only opening devices and files can tell; disk_use then weighs the facts without touching the
 * system. bar_of runs these three in that order, since disk_use reads the marks that the probe
 * leaves. Behind both is reached_from, which follows partitions, holders and loop devices, so a
 * use several layers above the disk still counts against it.
 */
#include "platform/diskuse.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/asuser.h"
#include "platform/disks.h"
#include "platform/elevation.h"
#include "platform/fd.h"
#include "platform/rootrights.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

using Node = BlockFacts::Node;

// The pointer leads into facts.nodes and holds only while that vector is not resized; null when no
// node has the name.
const Node* find_node(const BlockFacts& facts, const std::string& name) {
    for (const auto& n : facts.nodes)
        if (n.name == name) return &n;
    return nullptr;
}

// The device paths a node goes by in mountinfo and /proc/swaps.
bool names_node(const std::string& path, const Node& n) {
    // Without the test for an empty name, a node that is no map would answer to the bare path
    // /dev/mapper/.
    return path == "/dev/" + n.name || (!n.dm_name.empty() && path == "/dev/mapper/" + n.dm_name);
}

// Everything that reads through whole disk `disk`: itself, its partitions, the sets and maps built on
// them, their partitions, and loop devices set up over any of them.
std::set<std::string> reached_from(const BlockFacts& facts, const std::string& disk) {
    // For example, sda leads to sda1 by parent, sda1 to dm-0 by holder, and dm-0 to a loop device
    // whose backing file is /dev/dm-0. The disk's own name is in the result even when facts has no
    // node for it.
    std::set<std::string> reached;
    std::vector<std::string> queue{disk};
    while (!queue.empty()) {
        const std::string name = queue.back();
        queue.pop_back();
        // A name already seen is not expanded again, so a device reached by two ways is handled
        // once and a cycle still ends.
        if (!reached.insert(name).second) continue;
        const Node* n = find_node(facts, name);
        if (!n) continue;
        for (const auto& h : n->holders) queue.push_back(h);
        for (const auto& other : facts.nodes)
            if (other.parent == name || (!other.backing_file.empty() && names_node(other.backing_file, *n)))
                queue.push_back(other.name);
    }
    return reached;
}

bool mounted_from(const MountEntry& m, const Node& n) {
    // A source that names a device decides alone; otherwise the mount's device number is compared,
    // such as 8:17.
    if (source_names_device(m)) return names_node(m.source, n);
    return n.dev == std::to_string(m.major) + ":" + std::to_string(m.minor);
}

// Whether the file loop device `n` reads opens for reading as `user`. The path the kernel shows may be
// stale (the file renamed, removed, or named in another mount namespace), so what opens there counts only
// when it is the very file the loop device reads: the same device and inode.
bool backing_opens_as(const Node& n, const FileOwner& user, const SystemRoots& roots) {
    // Asked before ActingAsUser begins, so only the open of the backing file is tried as the user.
    const auto backing = loop_backing((fs::path(roots.dev) / n.name).string());
    if (!backing) return false;
    struct stat st {};
    {
        const ActingAsUser her(user);
        // The path may by now lead to something else: O_NONBLOCK avoids waiting on a FIFO, and
        // O_NOCTTY avoids taking a terminal as the controlling one.
        Fd file(::open(n.backing_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!file.valid() || ::fstat(file.get(), &st) != 0) return false;
    }
    return st.st_ino == backing->inode && major(st.st_dev) == backing->major && minor(st.st_dev) == backing->minor;
}

// Her own removable media, as udisks mounts it for her.
bool under_her_media(const std::string& mount_point, const std::string& user) {
    // An empty name or one with a slash would make the prefixes below cover some other folder.
    if (user.empty() || user.find('/') != std::string::npos) return false;
    // The closing slash keeps user ann from matching /media/anna/.
    return mount_point.starts_with("/media/" + user + "/") || mount_point.starts_with("/run/media/" + user + "/");
}

// The first line of /proc/swaps is its heading; each other line begins with the swap's file name.
std::vector<std::string> parse_swaps(const std::string& text) {
    std::vector<std::string> out;
    // start rests on the line end before the next entry, so the heading is skipped and a text
    // without any line end gives an empty list.
    size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
        const size_t end = text.find('\n', start + 1);
        const std::string line = text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        const size_t blank = line.find_first_of(" \t");
        // With no blank in the line, npos makes substr take all of it. Lines that are empty or
        // begin with a blank are left out.
        if (blank != 0 && !line.empty()) out.push_back(unescape_octal(line.substr(0, blank)));
        start = end;
    }
    return out;
}

std::string user_name(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // Any failure, a record too big for buf included, gives an empty name. under_her_media then
    // matches nothing, so every mount from the disk counts as a use.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return {};
    return found->pw_name;
}

// An empty result means that nothing bars the device. This is also the answer when it is not a
// block device or there is no invoking user.
std::optional<DiskBar> bar_of(const struct stat& st) {
    const auto user = invoking_user();
    if (!S_ISBLK(st.st_mode) || !user) return std::nullopt;
    const std::string dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    BlockFacts facts = read_block_facts();
    const auto node = std::find_if(facts.nodes.begin(), facts.nodes.end(), [&](const Node& n) { return n.dev == dev; });
    // Whole means known to sysfs, not a partition, and numbered by table_number. Other block
    // devices, a partition such as sda1 among them, are barred with Free as the use, since none
    // was determined.
    const bool whole = node != facts.nodes.end() && node->parent.empty() && table_number(node->name);
    if (!whole) return DiskBar{false, DiskUse::Free};
    const std::string disk = node->name;
    probe_for_user(facts, disk, *user);
    const DiskUse use = disk_use(facts, disk, user_name(user->uid));
    if (use == DiskUse::Free) return std::nullopt;
    return DiskBar{true, use};
}

}  // namespace

// The switch has no default label, so a compiler can warn when a new use lacks a key. Free gives
// an empty key.
std::string_view disk_use_key(DiskUse use) {
    switch (use) {
    case DiskUse::System: return "system";
    case DiskUse::Mounted: return "mounted";
    case DiskUse::Swap: return "swap";
    case DiskUse::Raid: return "raid";
    case DiskUse::DeviceMapper: return "lvm";
    case DiskUse::Held: return "held";
    case DiskUse::OthersImage: return "image";
    case DiskUse::Free: break;
    }
    return {};
}

// Leaves claimed and backing_barred unset; probe_for_user fills them for the one disk in question.
BlockFacts read_block_facts(const SystemRoots& roots) {
    BlockFacts facts;
    const fs::path block = fs::path(roots.sysfs) / "block";
    for (const auto& d : block_devices(roots)) {
        // sysfs keeps a partition's folder inside its disk's, as in block/sda/sda1.
        const fs::path here = d.parent.empty() ? block / d.name : block / d.parent / d.name;
        Node n;
        n.name = d.name;
        n.parent = d.parent;
        n.dev = d.dev;
        n.holders = sorted_dir_names(here / "holders");
        if (d.parent.empty()) {
            n.dm_name = sysfs_attr(here / "dm" / "name");
            n.backing_file = sysfs_attr(here / "loop" / "backing_file");
            n.removable = removable_media(d.name, roots) || bus_of(d.name, roots) == BusKind::Usb;
        }
        facts.nodes.push_back(std::move(n));
    }
    // The limit is 16 MiB instead of the default 4096 bytes, because a table cut short would hide
    // mounts.
    facts.mounts = parse_mountinfo(read_sys_file(roots.mountinfo, 16 << 20));
    facts.swaps = parse_swaps(read_sys_file((fs::path(roots.proc) / "swaps").string(), 1 << 20));
    return facts;
}

DiskUse disk_use(const BlockFacts& facts, const std::string& disk, const std::string& user) {
    const Node* top = find_node(facts, disk);
    // A disk missing from the snapshot counts as free here; bar_of has already dealt with unknown
    // devices before it calls.
    if (!top) return DiskUse::Free;
    const std::set<std::string> reached = reached_from(facts, disk);
    bool raid = false, mapped = false, held = false;
    for (const auto& name : reached) {
        const Node* n = find_node(facts, name);
        if (!n) continue;
        // The disk itself is left out: an array that is examined as a disk is not thereby part of
        // another array.
        if (name != disk && name.starts_with("md")) raid = true;
        if (name.starts_with("dm-")) mapped = true;
        // A claim that a mount or a set seen here accounts for is that use, weighed as such.
        const bool explained = !n->holders.empty() ||
                               std::any_of(facts.mounts.begin(), facts.mounts.end(),
                                           [&](const MountEntry& m) { return mounted_from(m, *n); });
        if (n->claimed && !explained) held = true;
    }
    bool system = false, mounted = false, swap = false;
    for (const auto& m : facts.mounts) {
        const bool from_disk = std::any_of(reached.begin(), reached.end(), [&](const std::string& name) {
            const Node* n = find_node(facts, name);
            return n && mounted_from(m, *n);
        });
        if (!from_disk) continue;
        if (m.mount_point == "/") system = true;
        else if (!(top->removable && under_her_media(m.mount_point, user))) mounted = true;
    }
    for (const auto& s : facts.swaps)
        for (const auto& name : reached)
            if (const Node* n = find_node(facts, name); n && names_node(s, *n)) swap = true;
    // Several uses can hold at once and the first in this order is reported: a disk with both the
    // root file system and swap gives System.
    if (system) return DiskUse::System;
    if (mounted) return DiskUse::Mounted;
    if (swap) return DiskUse::Swap;
    if (raid) return DiskUse::Raid;
    if (mapped) return DiskUse::DeviceMapper;
    if (held) return DiskUse::Held;
    if (top->backing_barred) return DiskUse::OthersImage;
    return DiskUse::Free;
}

void probe_for_user(BlockFacts& facts, const std::string& disk, const FileOwner& user, const SystemRoots& roots) {
    // Worked out once, before the loop, so only devices that lead back to this disk are opened.
    const std::set<std::string> reached = reached_from(facts, disk);
    for (auto& n : facts.nodes) {
        if (!reached.contains(n.name)) continue;
        n.claimed = claimed_exclusively((fs::path(roots.dev) / n.name).string(), n.dev);
        // Only the examined disk's own backing file is tried, not those of loop devices stacked on
        // top of it.
        if (n.name == disk && !n.backing_file.empty()) n.backing_barred = !backing_opens_as(n, user, roots);
    }
}

std::optional<DiskBar> bar_for_user(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return bar_of(st);
}

// Judges the device already open, whatever its path names by now. When fstat fails the answer is a
// bar, whereas the overload for a path gives none when stat fails.
std::optional<DiskBar> bar_for_user(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return DiskBar{false, DiskUse::Free};
    return bar_of(st);
}

}  // namespace platform
