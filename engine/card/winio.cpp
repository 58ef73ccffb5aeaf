#include "engine/card/winio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "base/errortext.h"
#include "base/utf8.h"
#include "engine/card/device.h"
#include "engine/card/session.h"
#include "platform/blockdev.h"
#include "platform/disks.h"
#include "platform/elevation.h"
#include "platform/io.h"
#include "platform/rootrights.h"

namespace salvor {

namespace {

// Code 0 is the device's end: for a card that was longer a moment ago, its removal.
lumivor::Error read_nothing(uint64_t offset, int code) {
    if (code == 0)
        return lumivor::fail(fmt::format("卡上第 {} 字节处读不到数据：已经到了卡的末尾，或者卡已经被拔出", offset));
    // EINVAL: a request no device read could serve (a size from a damaged record, a buffer too small).
    if (code == EINVAL)
        return lumivor::fail(fmt::format("卡上第 {} 字节处读不到数据：要读的长度不对（记录可能有误） (os error {})", offset, code));
    return lumivor::fail(fmt::format("卡上第 {} 字节处读不到数据：{}", offset, lumivor::error_text(code)));
}

// The checks every read makes before touching the device; the rounded request size when it may go on.
lumivor::Result<uint64_t> checked_request(uint32_t sector_size, uint64_t offset, uint64_t count) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return lumivor::fail(fmt::format("卡上第 {} 字节处读不到数据：这个位置超出了能读的范围 (os error {})", offset, EINVAL));
    if (count == 0) return read_nothing(offset, 0);
    if (sector_size == 0 || count > kMaxReadRequest) return read_nothing(offset, EINVAL);
    return (count + sector_size - 1) / sector_size * sector_size;
}

// What cannot be opened, said as she knows it: a drive of the disk table is "这张卡" with its block
// device when it is still there; an image file by its path. The drive numbers are the programs' own.
std::string open_subject(const std::string& path) {
    if (!path.starts_with("\\\\.\\")) return lumivor::utf8_lossy(path);
    if (const auto disk = platform::find_whole_disk(path)) return "这张卡（" + lumivor::utf8_lossy(disk->dev_path) + "）";
    return "这张卡";
}

// The words the desktop page looks for when a card cannot be opened: rights ("管理员") or a card that
// is not there ("卡"). The system's code goes last, "(os error N)", for the log; the page leaves it out.
std::string open_failure_text(const std::string& path, int err) {
    const std::string what = open_subject(path);
    std::string why;
    switch (err) {
    case EACCES:
    case EPERM:
        // An engine elevated for her opens no file she could not read herself: no grant would help.
        why = readable_for_user(path) ? "没有读它的权限（需要管理员权限）。请在系统弹出的授权窗口里确认，再试一次。"
                                      : std::string(kNotHersToRead);
        break;
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        why = what.starts_with("这张卡") ? "它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。"
                                         : "找不到这个文件或设备。请确认这张卡或镜像文件还在，再试一次。";
        break;
    case EIO: why = "读的时候出错了，卡可能有坏块或已经松动。请把卡重新插好，再试一次。"; break;
    case EISDIR: why = "这是一个文件夹，不是卡或镜像文件。"; break;
    case EBUSY: why = "它正被别的程序占用。请关掉正在用它的程序，再试一次。"; break;
    default: why = "系统不让打开它。请把卡重新插好，再试一次。"; break;
    }
    return fmt::format("读不到{}：{} (os error {})", what, why, err);
}

std::string disk_refusal(const std::string& device, platform::DiskUse use) {
    const char* why = "";
    switch (use) {
    case platform::DiskUse::System: why = "这是装着系统的盘，不是要找回文件的卡。"; break;
    case platform::DiskUse::Mounted: why = "这块盘上有正在使用的文件系统（不是你自己插上的移动存储）。"; break;
    case platform::DiskUse::Swap: why = "这块盘正被系统当作交换空间使用。"; break;
    case platform::DiskUse::Raid: why = "这块盘是磁盘阵列（RAID）的成员。"; break;
    case platform::DiskUse::DeviceMapper: why = "这块盘属于逻辑卷（LVM）或加密卷。"; break;
    case platform::DiskUse::Held: why = "系统正占用着这块盘（它在别处挂载着，或被别的程序独占）。"; break;
    case platform::DiskUse::OthersImage: why = "这块盘读的是一个你自己打不开的镜像文件。"; break;
    case platform::DiskUse::Free: break;
    }
    return fmt::format("不能从这里读：{}\n{}", device, why);
}

std::string not_a_listed_disk(const std::string& path) {
    return fmt::format("不能从这里读：{}\n它不是磁盘列表里的一整块盘。", device_name_for_user(path));
}

std::string refusal_text(const std::string& path, const platform::DiskBar& bar) {
    if (!bar.whole_disk) return not_a_listed_disk(path);
    return disk_refusal(device_name_for_user(path), bar.use);
}

}  // namespace

bool readable_for_user(const std::string& device) {
    if (!platform::is_elevated()) return true;
    if (platform::find_whole_disk(device)) return true;
    // A disk of the table not attached now: nothing opens by that name, and the card is only missing.
    if (device.starts_with("\\\\.\\") && disk_number_from_path(device)) return true;
    const std::string native = platform::native_device_path(device);
    const auto user = platform::invoking_user();
    return !user || platform::user_can_read(*user, native);
}

lumivor::Result<std::string> device_for_user(const std::string& device) {
    if (!platform::invoking_user()) return device;
    const auto disk = platform::find_whole_disk(device);
    if (!disk) return lumivor::fail(not_a_listed_disk(device));
    return fmt::format("\\\\.\\PhysicalDrive{}", disk->number);
}

int open_device(const std::string& path, DeviceHandle& dev, std::optional<CardRefusal>* refused, OpenFor why) {
    if (refused) refused->reset();
    const std::string native = platform::native_device_path(path);
    // A drive number beyond the disk table names no disk; it must not fall back to a file of that
    // name in the working folder.
    const bool unknown_drive = native == path && path.starts_with("\\\\.\\PhysicalDrive");
    if (unknown_drive) return ENOENT;
    std::optional<platform::DiskBar> bar;
    if (int err = platform::open_card(native, dev.fd, why, &bar); err != 0) {
        if (bar && refused) *refused = CardRefusal{*bar, refusal_text(path, *bar)};
        return err;
    }
    dev.length = platform::device_length(dev.fd.get());
    dev.sector_size = platform::device_sector_size(dev.fd.get());
    return 0;
}

lumivor::Result<DeviceHandle> open_device_read(const std::string& path, OpenFor why,
                                               std::optional<CardRefusal>* refused) {
    DeviceHandle dev;
    std::optional<CardRefusal> barred;
    if (int err = open_device(path, dev, &barred, why); err != 0) {
        if (!barred) return lumivor::fail(open_failure_text(path, err));
        std::string text = barred->text;
        if (refused) *refused = std::move(barred);
        return lumivor::fail(std::move(text));
    }
    return dev;
}

std::optional<uint64_t> byte_address(uint64_t sector, uint64_t start, uint64_t sector_size) {
    uint64_t s = 0, addr = 0;
    if (__builtin_add_overflow(sector, start, &s) || __builtin_mul_overflow(s, sector_size, &addr))
        return std::nullopt;
    return addr;
}

lumivor::Result<std::vector<uint8_t>> read_at(const DeviceHandle& dev, uint32_t sector_size, uint64_t offset,
                                              uint64_t count) {
    auto rounded = checked_request(sector_size, offset, count);
    if (!rounded) return lumivor::fail(rounded.error());
    std::vector<uint8_t> buf(*rounded);
    const platform::ReadOutcome r = platform::pread_full(dev.fd.get(), buf.data(), buf.size(), offset);
    if (r.bytes == 0) return read_nothing(offset, r.error);
    buf.resize(std::min<uint64_t>(count, r.bytes));
    return buf;
}

lumivor::Result<uint64_t> read_at_each(const DeviceHandle& dev, uint32_t sector_size, uint64_t offset, uint64_t count,
                                       std::span<uint8_t> buffer,
                                       const std::function<void(std::span<const uint8_t>)>& sink) {
    auto rounded = checked_request(sector_size, offset, count);
    if (!rounded) return lumivor::fail(rounded.error());
    const uint64_t piece = buffer.size() / sector_size * sector_size;
    if (piece == 0) return read_nothing(offset, EINVAL);
    uint64_t read_total = 0;
    while (read_total < *rounded) {
        const size_t want = static_cast<size_t>(std::min(piece, *rounded - read_total));
        const platform::ReadOutcome r =
            platform::pread_full(dev.fd.get(), buffer.data(), want, offset + read_total);
        if (r.bytes == 0 && read_total == 0) return read_nothing(offset, r.error);
        const uint64_t give = std::min<uint64_t>(r.bytes, count - std::min(count, read_total));
        if (give > 0) sink(buffer.first(static_cast<size_t>(give)));
        read_total += r.bytes;
        if (r.bytes < want) break;
    }
    return std::min(count, read_total);
}

std::optional<VolumeSpace> volume_free_space(const std::string& path) {
    const auto space = platform::nearest_volume_space(path);
    if (!space) return std::nullopt;
    return VolumeSpace{space->total_bytes, space->free_bytes};
}

}  // namespace salvor
