#pragma once
// The device list the user picks a card from: physical disks with their partition tables, the
// mounted volumes (drive letters), and the `list` subcommand that prints both. Everything here only
// reads the devices.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/args.h"
#include "base/result.h"
#include "engine/card/winio.h"

namespace salvor {

struct PartitionEntry {
    uint32_t index = 0;  // 1-based position on its disk; 0 as parse_partition_table returns it
    uint64_t start_lba = 0;
    uint64_t sectors = 0;
    std::string fs;     // from the boot sector, else the volume's; empty when unknown
    std::string label;  // of the matching volume
    std::optional<char> letter;
    std::string type;         // "FAT32 LBA (0x0C)", "GPT:基本数据", ...
    std::string mount_point;  // of the matching volume, as the system names it; empty when not mounted
};

enum class SmartState { Absent, Ok, Warn };

struct PhysicalDisk {
    uint32_t number = 0;  // N of \\.\PhysicalDriveN
    uint64_t size = 0;
    uint32_t sector_size = 512;
    std::string vendor;
    std::string model;
    std::string bus_type = "未知";  // "USB", "RAID", "SATA", "NVMe", "未知"
    bool is_removable = false;
    bool is_system = false;
    SmartState smart = SmartState::Absent;
    std::vector<PartitionEntry> partitions;
    std::string dev_path;  // the block device, /dev/sdb: the name the user knows the disk by
    std::string fingerprint;  // as identify_device gives it; empty for a disk not read
    std::string in_use;       // why an elevated engine reads it for nobody (disk_use_key); empty when free
    uint64_t media = 0;       // what it holds, as platform::DiskProperties::media; 0 unknown
};

struct VolumeInfo {
    char letter = 'C';
    std::optional<uint32_t> disk_number;
    uint64_t starting_offset = 0;
    std::string fs;
    std::string label;
    uint64_t total_bytes = 0;
    uint64_t free_bytes = 0;
    uint32_t drive_type = 3;  // 2 removable, 3 fixed
    std::string root;         // mount point, exactly as the system names it
};

// Whether disk `number` holds the running system (the volume mounted at "/", drive C).
bool holds_system(const std::vector<VolumeInfo>& volumes, uint32_t number);

// The MBR or GPT of an open device: entries in table order, index 0, fs/label/letter empty.
// Errors: the read error unchanged, "无 MBR 签名", "GPT 头签名不匹配", "GPT 分区表参数异常".
lumivor::Result<std::vector<PartitionEntry>> parse_partition_table(const DeviceHandle& handle, uint32_t sector_size);

// "FAT32 LBA (0x0C)", or "type=0x1B" for a byte without a name.
std::string mbr_type_text(uint8_t type);

// The file system a partition's first 512 bytes announce ("NTFS", "exFAT", "FAT32", ...), or empty.
std::string fs_from_boot_sector(std::span<const uint8_t> sector);

// The health verdict of an ATA SMART data block: absent when the block is all zero.
SmartState smart_verdict(std::span<const uint8_t, 512> data);

// The serial number a whole disk reports ("\\.\PhysicalDriveN" or its /dev path); nothing for image
// files, disks that report none, and paths that are no whole disk.
std::optional<std::string> disk_serial(const std::string& path);

// Mounted file systems as drive letters, in letter order, as the calling thread's identity sees them.
// Prints nothing, never fails.
std::vector<VolumeInfo> enumerate_volumes();

// The same, as root's rights see them when the engine has them (platform::identify_volumes): for the
// device list and a save place, which identify the disks.
std::vector<VolumeInfo> identify_volumes();

// A disk of the disk table that could not be opened, and the system's reason.
struct UnopenedDisk {
    std::string drive;   // "\\.\PhysicalDriveN"
    std::string device;  // its system path
    std::string reason;
};

// Every whole disk present that opens and is not empty, in ascending number, its partitions matched to
// `volumes` (identify_volumes); elevated for a user, the disks in use are listed unread, with their mark.
// Writes one warning line to standard error for each partition table it cannot read. A disk whose content
// is not read in five seconds (a reader stuck in I/O) is listed as the kernel describes it, without
// partitions or fingerprint. Disks that do not open are added to `unopened` when given.
std::vector<PhysicalDisk> enumerate_physical_drives(const std::vector<VolumeInfo>& volumes,
                                                    std::vector<UnopenedDisk>* unopened = nullptr);

// The device-list document, every line ending in "\n".
std::string device_list_document(const std::string& generated_at, bool elevated,
                                 const std::vector<PhysicalDisk>& disks, const std::vector<VolumeInfo>& volumes);

// The text listing's disk section (from its heading) and volume section (from its blank line).
// Without disks, an elevated listing names the disks that did not open instead of asking for rights.
std::string disk_listing(const std::vector<PhysicalDisk>& disks, bool elevated = false,
                         const std::vector<UnopenedDisk>& unopened = {});
std::string volume_listing(const std::vector<VolumeInfo>& volumes);

// A device as a message for the user names it: a whole disk by its block device (/dev/sdb), a disk of the
// table that is not attached now as the card that was scanned, anything else (an image file) by its
// path. The "\\.\PhysicalDriveN" form and its number are the programs' own and never shown.
std::string device_name_for_user(const std::string& device);

// `list [--json]`: always 0.
int cmd_list(const Args& args);

}  // namespace salvor
