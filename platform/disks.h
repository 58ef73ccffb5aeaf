#pragma once
// The machine's whole disks, each with the number N of "\\.\PhysicalDriveN" that the engine and the
// shell both give it: the kernel's sequence number of the disk (diskseq), which it keeps for as long as
// the disk stays attached (and its media in), and never gives another disk until the machine restarts.
// A place in a sorted list would not do: a disk listed before the card, pulled, would move the card's
// number onto another disk between two steps.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/roots.h"

namespace platform {

struct WholeDisk {
    uint32_t number = 0;    // N of \\.\PhysicalDriveN
    std::string name;       // kernel name: sda, mmcblk0, loop3
    std::string dev_path;   // /dev/<name> under roots.dev
};

// The real disks of /sys/block (those with a device link) and attached loop devices (not snap images),
// in ascending number.
std::vector<WholeDisk> whole_disks(const SystemRoots& roots = system_roots());

// The number of <sysfs>/block entry <name> when it is a disk of whole_disks; nothing when it is none.
std::optional<uint32_t> table_number(const std::string& name, const SystemRoots& roots = system_roots());

// The number of the whole disk <name>: its diskseq; on a kernel without one, its device number
// (major << 20 | minor), which stays while it is attached but may come back for another disk later.
// Nothing when neither can be read.
std::optional<uint32_t> disk_number_of(const std::string& name, const SystemRoots& roots = system_roots());

// "\\.\PhysicalDriveN" -> /dev/<name> of the whole disk numbered N; a /dev path (or any path) that is
// a block device of a whole disk gives the same entry. Other paths come back unchanged.
std::string native_device_path(const std::string& path, const SystemRoots& roots = system_roots());

// The whole disk that `path` names ("\\.\PhysicalDriveN" or a whole disk's block device), if any.
std::optional<WholeDisk> find_whole_disk(const std::string& path, const SystemRoots& roots = system_roots());

// The size the kernel gives whole disk <name> (its 512-byte count in sysfs), without opening it; 0 when
// unknown.
uint64_t disk_size(const std::string& name, const SystemRoots& roots = system_roots());

// How a disk is attached, as far as the user cares: card readers and sticks are USB.
enum class BusKind { Unknown, Usb, Sata, Nvme };

// What a disk says about itself (sysfs attributes, then udev's database). Texts are trimmed and empty
// when the disk does not report them.
struct DiskProperties {
    std::string vendor;
    std::string model;
    std::string serial;
    BusKind bus = BusKind::Unknown;
    bool removable_media = false;  // removable_media(name)
    // The kernel's number for what the disk holds (diskseq), new whenever a reader's medium changes: a
    // card swapped for another, however quickly, alike or not. 0 where the kernel does not say.
    uint64_t media = 0;
};

DiskProperties disk_properties(const std::string& name, const SystemRoots& roots = system_roots());

// Removable media: the kernel's flag (/sys/block/<name>/removable), or an SD card in a card slot, which
// the MMC driver never flags (the slot stays, the card comes and goes) and udisks mounts as removable.
bool removable_media(const std::string& name, const SystemRoots& roots = system_roots());

// Bus of any block device of /sys/block by its resolved device path (usb, nvme, ata), then udev's ID_BUS.
BusKind bus_of(const std::string& name, const SystemRoots& roots = system_roots());

// The 512-byte SMART READ DATA block through ATA PASS-THROUGH (SG_IO), asked of ATA/SATA disks only;
// nothing for other buses or when the device refuses. Asked through `fd`, the disk as open_card opened
// it for reading: the command needs no more than that, and no other open of the disk is made for it.
std::optional<std::array<uint8_t, 512>> ata_smart_data(const WholeDisk& disk, int fd,
                                                        const SystemRoots& roots = system_roots());

// A property of udev's database record for the block device numbered `dev` ("8:17"), from its
// escaped *_ENC form when udev wrote one; empty when absent.
std::string udev_property(const std::string& dev, const std::string& key, const SystemRoots& roots = system_roots());

// True for a loop device that holds a snap package image (never a card).
bool is_snap_loop(const std::string& name, const SystemRoots& roots = system_roots());

// At most `limit` bytes of a small system file (sysfs attribute, udev database); empty when unreadable.
std::string read_sys_file(const std::string& path, size_t limit = 4096);

}  // namespace platform
