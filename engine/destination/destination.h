#pragma once
// The gate every export passes before its first byte is written: the destination must not lie on the
// card being recovered (or anywhere that cannot be proven to be elsewhere), must have room, and must
// accept writing. The card is compared with every disk the destination's file system stores on, loop
// devices followed to what they are backed by.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/card/device.h"
#include "engine/card/session.h"
#include "engine/destination/exportlines.h"
#include "platform/exportfs.h"

namespace salvor {

enum class DiskVerdict { NoSessionIdentity, DestIdentityUnreadable, SameCapacityUnproven, DifferentDisk, SameCard };

struct DestinationInfo {
    std::filesystem::path dest_dir;       // exactly as the caller gave it
    std::string volume_root;              // mount point of the file system holding the destination
    std::optional<uint32_t> dest_disk;    // the disk of the volume's first extent
    uint64_t free_bytes = 0;
    std::vector<uint32_t> dest_disks;     // every physical disk the volume stores on, dest_disk first
    std::optional<std::string> folder_device;  // st_dev of the checked folder, to recognise it when opened
};

// The volume that holds a destination: its mount point, the physical disks of its storage stack
// (numbers of the disk table; loop devices are disks of their own) and everything its bytes end up on
// (with the disks that hold a loop device's backing file).
struct DestVolume {
    std::string root;
    std::vector<uint32_t> disks;
    platform::StorageReach reach;
};

// What the checks ask of the machine. The default answers come from the running system; tests replace
// single answers to reach the branches that need several real disks.
class DestinationSystem {
public:
    virtual ~DestinationSystem() = default;
    virtual std::optional<DestVolume> volume_of(const std::string& existing_path);
    virtual std::optional<uint64_t> free_bytes(const std::string& path);
    virtual platform::StorageReach source_reach(const std::string& device);
    virtual lumivor::Result<DeviceIdentity> identify_disk(uint32_t disk_number);
    virtual std::vector<VolumeInfo> volumes();
    virtual int probe_writable(const std::string& folder);  // 0 or the errno
    // The card as the messages name it for the user (device_name_for_user).
    virtual std::string device_name(const std::string& device);
    // The folder on `volume` a refusal may offer her: her home when the volume holds it, else the
    // volume's top folder, each only when she may write there herself; nothing when neither.
    virtual std::optional<std::string> place_for_user(const VolumeInfo& volume);
};

DestinationSystem& real_destination_system();

// Checks, in order: not a file; its volume; that volume's disks; free space; the card (only for a
// physical card, plus for any card whose storage the volume shares); space; a write probe; that the
// path has no link in it; and, with `create_folder`, creates the destination with its missing parents.
// Every look at the path, the probe and the creation are made as the user an elevated engine runs for;
// root's rights only read the disks.
ExportResult<DestinationInfo> check_destination(const DeviceIdentity& card, const std::string& dest,
                                                uint64_t need, uint64_t file_count, uint64_t total_bytes,
                                                bool create_folder,
                                                DestinationSystem& sys = real_destination_system());

// The refusal for a destination that could not be entered (nothing for 0): a link on its path (ELOOP),
// which the shell's planning never leaves there, is refused as a swapped destination.
std::optional<ExportError> destination_unusable(const std::string& dest, int err);

// Whether disk `dest_disk` is provably another disk than the session's card.
DiskVerdict classify_dest_disk(const std::string& fingerprint, const std::string& fingerprint_basis,
                               const std::string& disk_hash, uint64_t device_bytes, uint32_t dest_disk,
                               DestinationSystem& sys = real_destination_system());

// The least free room the shell plans a save place with: a volume offered with less would be refused
// as soon as she picked it.
inline constexpr uint64_t kPlannedLeastFree = 1073741824;

// The suggestion lines of a refusal: volumes on none of `avoid_disks` with at least `need` (and never
// less than kPlannedLeastFree) free, where `place` gives a folder she can write, largest first
// ("    - /mnt/data（卷标 数据，剩 1.0 GB）"), or the single fallback line. Without `place` every
// volume is offered by its mount point.
std::string destination_suggestions(
    const std::vector<VolumeInfo>& volumes, const std::vector<uint32_t>& avoid_disks, uint64_t need,
    const std::function<std::optional<std::string>(const VolumeInfo&)>& place = {});

}  // namespace salvor
