#pragma once
// The only way the engine opens and reads a source device (a whole disk, a volume or an image file):
// read-only handles and whole-sector reads at byte offsets. Also the free space of the volume that
// holds a path.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/diskuse.h"
#include "platform/fd.h"
#include "platform/rootrights.h"

namespace salvor {

// An open read-only device; the descriptor closes with the handle.
struct DeviceHandle {
    platform::Fd fd;
    uint64_t length = 0;        // bytes; 0 when the system reports none (a card reader without a card)
    uint32_t sector_size = 512; // always 512..65536
};

// What a device is opened for: the card's contents, or only its partition table and size
// (platform::open_card).
using OpenFor = platform::OpenFor;

// Why an elevated engine does not read a device for the user: the rule's verdict (platform::open_card),
// and what she reads of it: "不能从这里读：{device}" and that it is no whole disk of the list, or the use
// it is in.
struct CardRefusal {
    platform::DiskBar bar;
    std::string text;
};

// Opens a "\\.\PhysicalDriveN" name, a device path or an image file strictly for reading.
// Error: "读不到{这张卡 or the image's path}：{what happened and what she can do} (os error {errno})", or
// the refusal's text, also given in `refused` when asked for. A drive is never named by its programs'
// number.
lumivor::Result<DeviceHandle> open_device_read(const std::string& path, OpenFor why = OpenFor::Contents,
                                               std::optional<CardRefusal>* refused = nullptr);

// The same open, for callers that report the system's reason themselves: 0, or the errno (ENOENT for
// a drive number no disk has). Elevated for a user, a block device that is not a whole disk she may
// recover from is closed again before a byte is read (platform::open_card): EACCES, with the refusal in
// `refused` when given.
int open_device(const std::string& path, DeviceHandle& dev, std::optional<CardRefusal>* refused = nullptr,
                OpenFor why = OpenFor::Contents);

// The source an engine elevated for a user reads for a device she names (`--device`): only a whole disk
// of the device list, by its number or a path of its block device, and given back as
// "\\.\PhysicalDriveN", so that no name of hers stands between this check and root's opens. Anything
// else (an image or other file, a partition, any other node) is refused with "不能从这里读：{device}":
// root would read for her what the kernel keeps from her. Not elevated for anyone, `device` unchanged:
// the kernel decides.
lumivor::Result<std::string> device_for_user(const std::string& device);

// Whether an elevated engine may read `device` for the user: a disk of the disk table (what the device
// list offers), or a file the user could read themselves. Her session files name devices, so without this
// any file they name would be read with root's rights; any other block device is refused by the open
// itself (platform::open_card). Not elevated for anyone, always: the kernel decides.
bool readable_for_user(const std::string& device);

// What she is told of a device readable_for_user refuses: rights she could grant would not help.
inline constexpr std::string_view kNotHersToRead = "它不是磁盘列表里的盘，也不是你自己能读的镜像文件。";

// Where a sector lies on the card in bytes: `sector` counted from `start` (a partition's first sector, or
// 0), both in sectors of `sector_size`. Nothing when the address does not fit in 64 bits: sectors come from
// files on disk, and one that wraps around would read another place of the card.
std::optional<uint64_t> byte_address(uint64_t sector, uint64_t start, uint64_t sector_size);

// The largest request read_at and read_at_each accept; the engine asks for 4 MiB at most, and a size
// taken from hostile disk contents must never turn into a giant allocation.
inline constexpr uint64_t kMaxReadRequest = 64ull << 20;

// Reads `count` bytes at `offset`, the request rounded up to whole sectors of `sector_size` (at least 1).
// Returns at most `count` bytes; fewer where the device ends. Reading nothing (count 0, at or past the
// end, or a failing first read) is the error "卡上第 {offset} 字节处读不到数据：" followed by the end of
// the card or the system's words and "(os error {errno})"; so is an offset past the largest file offset.
lumivor::Result<std::vector<uint8_t>> read_at(const DeviceHandle& dev, uint32_t sector_size, uint64_t offset,
                                              uint64_t count);

// read_at without its allocation, for whole-device loops: the same request, result and errors, but the
// bytes arrive in order through `sink`, piece by piece, in `buffer` (caller-owned, reused; its size a
// whole number of sectors, at least one). Returns the number of bytes handed to `sink`.
lumivor::Result<uint64_t> read_at_each(const DeviceHandle& dev, uint32_t sector_size, uint64_t offset, uint64_t count,
                                       std::span<uint8_t> buffer,
                                       const std::function<void(std::span<const uint8_t>)>& sink);

struct VolumeSpace {
    uint64_t total_bytes = 0;
    uint64_t free_bytes = 0;  // free for all users
};

// Size and free bytes of the volume holding `path` (measured at its nearest existing ancestor).
std::optional<VolumeSpace> volume_free_space(const std::string& path);

}  // namespace salvor
