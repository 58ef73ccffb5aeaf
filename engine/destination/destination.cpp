#include "engine/destination/destination.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/errortext.h"
#include "base/utf8.h"
#include "engine/base/console.h"
#include "engine/card/winio.h"
#include "platform/asuser.h"
#include "platform/blockdev.h"
#include "platform/disks.h"
#include "platform/elevation.h"
#include "platform/rootrights.h"

namespace salvor {

namespace fs = std::filesystem;

// ---- The running system's answers ----
// A path of hers is looked at with the identity the caller has (hers, elevated for her); root's own rights
// come back only for the disks themselves, through the operations of platform/rootrights.h: what a volume
// stores on, the card's stack, the volumes, and opening a disk to identify it.

std::optional<DestVolume> DestinationSystem::volume_of(const std::string& existing_path) {
    auto place = platform::mount_of_path(existing_path);
    if (!place) return std::nullopt;
    DestVolume v;
    v.root = place->mount_point;
    if (place->device.empty()) return v;
    // Writing into a loop device's backing file writes onto the file system holding it: the card must
    // not be there either. The disks the volume is judged by are its own stack, though: a loop device
    // over a file is a disk of its own, whatever disk holds the file.
    v.reach = platform::save_place_reach(place->device, true);
    const auto table = platform::whole_disks();
    for (const auto& name : platform::save_place_reach(place->device, false).devices)
        for (const auto& d : table)
            if (d.name == name && std::find(v.disks.begin(), v.disks.end(), uint32_t(d.number)) == v.disks.end())
                v.disks.push_back(static_cast<uint32_t>(d.number));
    return v;
}

std::optional<uint64_t> DestinationSystem::free_bytes(const std::string& path) {
    auto space = volume_free_space(path);
    if (!space) return std::nullopt;
    return space->free_bytes;
}

platform::StorageReach DestinationSystem::source_reach(const std::string& device) {
    return platform::card_reach(platform::native_device_path(device));
}

lumivor::Result<DeviceIdentity> DestinationSystem::identify_disk(uint32_t disk_number) {
    // Only told apart from the card: the disk holding the destination is mounted, so in use.
    return identify_device(fmt::format("\\\\.\\PhysicalDrive{}", disk_number), OpenFor::Layout);
}

std::vector<VolumeInfo> DestinationSystem::volumes() { return identify_volumes(); }

int DestinationSystem::probe_writable(const std::string& folder) { return platform::probe_folder_writable(folder); }

std::string DestinationSystem::device_name(const std::string& device) { return device_name_for_user(device); }

std::optional<std::string> DestinationSystem::place_for_user(const VolumeInfo& volume) {
    const auto user = platform::invoking_user();
    const uid_t uid = user ? user->uid : ::geteuid();
    std::string home;
    if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    // Her own rights decide, as they will when she picks the folder.
    platform::ActingAsUser as_user(user);
    auto usable = [&](const std::string& folder) {
        auto place = platform::mount_of_path(folder);
        return place && place->mount_point == volume.root && platform::probe_folder_writable(folder) == 0;
    };
    if (!home.empty() && usable(home)) return home;
    if (usable(volume.root)) return volume.root;
    return std::nullopt;
}

DestinationSystem& real_destination_system() {
    static DestinationSystem sys;
    return sys;
}

// ---- Verdicts ----

DiskVerdict classify_dest_disk(const std::string& fingerprint, const std::string& fingerprint_basis,
                               const std::string& disk_hash, uint64_t device_bytes, uint32_t dest_disk,
                               DestinationSystem& sys) {
    if (fingerprint.empty() && disk_hash.empty()) return DiskVerdict::NoSessionIdentity;
    auto dest = sys.identify_disk(dest_disk);
    if (!dest) return DiskVerdict::DestIdentityUnreadable;
    if (!disk_hash.empty() && disk_hash == dest->disk_hash) return DiskVerdict::SameCard;
    if (!fingerprint.empty() && !dest->fingerprint.empty() && fingerprint_basis == dest->fingerprint_basis &&
        fingerprint == dest->fingerprint)
        return DiskVerdict::SameCard;
    if (device_bytes != 0 && dest->device_bytes != 0 && device_bytes != dest->device_bytes)
        return DiskVerdict::DifferentDisk;
    if (fingerprint_basis.starts_with("serial:") && dest->fingerprint_basis.starts_with("serial:"))
        return DiskVerdict::DifferentDisk;
    return DiskVerdict::SameCapacityUnproven;
}

std::string destination_suggestions(const std::vector<VolumeInfo>& volumes, const std::vector<uint32_t>& avoid_disks,
                                    uint64_t need,
                                    const std::function<std::optional<std::string>(const VolumeInfo&)>& place) {
    struct Kept {
        const VolumeInfo* volume;
        std::string folder;
    };
    std::vector<Kept> kept;
    const uint64_t room = std::max(need, kPlannedLeastFree);
    for (const auto& v : volumes) {
        if (!v.disk_number || v.free_bytes < room) continue;
        if (std::find(avoid_disks.begin(), avoid_disks.end(), *v.disk_number) != avoid_disks.end()) continue;
        std::optional<std::string> folder = place ? place(v) : std::optional<std::string>(v.root);
        if (folder) kept.push_back({&v, std::move(*folder)});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.volume->free_bytes > b.volume->free_bytes; });
    if (kept.empty()) return "    （暂时没找到空间足够的其他盘，请先清理或插入一张别的盘）";
    std::string out;
    for (const Kept& k : kept) {
        if (!out.empty()) out += "\n";
        // A volume by a folder she can write and its label: the letter is the programs' own.
        const std::string label = k.volume->label.empty() ? std::string() : "卷标 " + k.volume->label + "，";
        out += fmt::format("    - {}（{}剩 {}）", lumivor::utf8_lossy(k.folder), label, human_size(k.volume->free_bytes));
    }
    return out;
}

namespace {

constexpr std::string_view kOverwriteWarning =
    "往这块盘写东西，会让还没救出来的照片和视频被覆盖，已经救出来的也可能坏掉。\n请换一块盘保存，例如：\n";

std::string same_disk_message(const std::string& dest, const std::string& device, const std::string& suggestions) {
    return fmt::format("不能把文件救回到原来那张卡\n\n你要保存的位置：{}\n出问题的设备：{}\n两者在同一块盘上。\n\n{}{}", dest,
                       device, kOverwriteWarning, suggestions);
}

std::string reason_text(DiskVerdict v) {
    switch (v) {
        case DiskVerdict::NoSessionIdentity:
            return "这个恢复记录是旧版本写的，里面没有这块卡的设备标识，没法证明保存位置不是原来那张卡。";
        case DiskVerdict::DestIdentityUnreadable:
            return "读不到保存位置所在磁盘的设备标识（可能是权限不够，或者这块盘不回报身份信息），没法证明它不是原来那张卡。";
        default:
            return "保存位置的磁盘容量和原来那张卡一模一样，而设备标识又对不上——这既可能是另一块同容量的盘，也可能是这张卡被重新分区过，排除不了是同一块。";
    }
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Why the write probe failed, in her words; the system's code last, for the log.
std::string refused_write_words(int err) {
    const std::string code = fmt::format(" (os error {})", err);
    if (err == EACCES || err == EPERM) return "你没有往这个文件夹里存文件的权限" + code;
    if (err == EROFS) return "这块盘是只读的，不能往里存文件" + code;
    if (err == ENOTDIR) return "这条路径上有一项是文件，不是文件夹" + code;
    if (err == ENOENT) return "这个文件夹已经不在了" + code;
    return lumivor::error_text(err);
}

}  // namespace

std::optional<ExportError> destination_unusable(const std::string& dest, int err) {
    if (err == 0) return std::nullopt;
    if (err == ELOOP)
        return ExportError{ExportErrorKind::TargetBlocked,
                           fmt::format("保存位置的路径里有链接（快捷方式）：{}\n\n选好保存位置之后，它或它上面的某个文件夹被换成了指向别处的链接。为了不把文件写到别的地方，这次一个文件也没有写。\n请重新选择保存位置后再恢复。",
                                       dest)};
    return ExportError{ExportErrorKind::Other,
                       fmt::format("这个位置写不进去（{}）：{}\n\n换一个文件夹，或者换一块硬盘。", dest, lumivor::error_text(err))};
}

namespace {

using K = ExportErrorKind;

// A destination that exists must be a folder (a link is judged by what it leads to).
std::optional<ExportError> refuse_file(const std::string& dest) {
    std::error_code ec;
    const auto status = fs::status(dest, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status))
        return export_error(K::Other, fmt::format("目标必须是目录，而不是文件：{}", dest));
    return std::nullopt;
}

// The volume of the destination's nearest existing folder, its disks (the first extent's first) and its
// free space.
ExportResult<DestinationInfo> measure_volume(const std::string& dest, const std::optional<std::string>& ancestor,
                                             DestinationSystem& sys, DestVolume& volume) {
    std::optional<DestVolume> found;
    if (ancestor) found = sys.volume_of(*ancestor);
    if (!found)
        return export_error(K::Other, fmt::format("无法确定目标路径所在卷（是不是网络路径或盘符不存在？）：{}", dest));
    volume = std::move(*found);
    DestinationInfo info;
    info.dest_dir = dest;
    info.volume_root = volume.root;
    info.dest_disks = volume.disks;
    if (!info.dest_disks.empty()) info.dest_disk = info.dest_disks.front();
    return info;
}

// A physical card must be provably on none of the disks the volume stores on; a card of any kind must
// not be what the volume is built on, whatever numbers the two have: a partition of it, a loop device
// over the same image or over a range of the card's own loop device, an md or dm member.
std::optional<ExportError> refuse_the_card(const DeviceIdentity& card, const std::string& dest,
                                           const DestinationInfo& info, const DestVolume& volume, uint64_t need,
                                           DestinationSystem& sys) {
    const bool shares_card = platform::reaches_overlap(sys.source_reach(card.device), volume.reach);
    std::vector<uint32_t> avoid = info.dest_disks;
    if (card.disk_number) avoid.push_back(*card.disk_number);
    auto suggestions = [&] {
        return destination_suggestions(sys.volumes(), avoid, need,
                                       [&sys](const VolumeInfo& v) { return sys.place_for_user(v); });
    };

    if (card.device_kind != "physical") {
        if (!shares_card) return std::nullopt;
        // An image file (or a partition given as the device) has no disk number to compare, but a
        // volume built on it is still the card.
        return export_error(
            K::TargetBlocked,
            fmt::format("不能把文件救回到原来那张卡\n\n你要保存的位置：{}\n出问题的设备：{}\n保存位置所在的卷就建在这个源设备上（同一个镜像文件或同一块盘）。\n\n{}{}",
                        dest, sys.device_name(card.device), kOverwriteWarning, suggestions()));
    }
    if (!card.disk_number)
        return export_error(K::Other,
                            fmt::format("无法确认源设备是哪一块物理磁盘：{}\n\n为了不把文件写回源盘，这一单暂时不能开始。请把源设备接好后重试。",
                                        sys.device_name(card.device)));
    if (!info.dest_disk)
        return export_error(K::TargetBlocked,
                            fmt::format("无法确认保存位置在哪块物理磁盘上：{}\n\n网络位置或虚拟盘没法证明它和源盘不是同一块，写进去可能覆盖还没救出来的数据。\n请换成本机磁盘上的文件夹。",
                                        dest));
    const bool same_number =
        std::find(info.dest_disks.begin(), info.dest_disks.end(), *card.disk_number) != info.dest_disks.end();
    if (same_number || shares_card)
        return export_error(K::TargetBlocked, same_disk_message(dest, sys.device_name(card.device), suggestions()));
    for (uint32_t disk : info.dest_disks) {
        const DiskVerdict v = classify_dest_disk(card.fingerprint, card.fingerprint_basis, card.disk_hash,
                                                 card.device_bytes, disk, sys);
        if (v == DiskVerdict::DifferentDisk) continue;
        if (v == DiskVerdict::SameCard) {
            const std::string& id = card.disk_hash.empty() ? card.fingerprint : card.disk_hash;
            return export_error(
                K::TargetBlocked,
                fmt::format("不能把文件救回到原来那张卡\n\n你要保存的位置：{}\n出问题的设备：{}\n保存位置所在的 {} 就是这张卡：设备标识 {} 与扫描时完全一致，只是拔下又插回后，系统给它换了名字。\n\n{}{}",
                            dest, sys.device_name(card.device),
                            sys.device_name(fmt::format("\\\\.\\PhysicalDrive{}", disk)), id, kOverwriteWarning,
                            suggestions()));
        }
        // The disk that could not be told apart from the card is the one named, not her card.
        return export_error(
            K::TargetBlocked,
            fmt::format("没法确认保存位置不是原来那张卡\n\n你要保存的位置：{}\n出问题的设备：{}（保存位置所在的盘）\n{}\n\n为稳妥起见，这一单先不写。请换一块**容量明显不同**的其他盘保存，例如：\n{}",
                        dest, sys.device_name(fmt::format("\\\\.\\PhysicalDrive{}", disk)), reason_text(v),
                        suggestions()));
    }
    return std::nullopt;
}

// Exactly enough room passes.
std::optional<ExportError> refuse_no_room(const DestinationInfo& info, uint64_t need, uint64_t file_count,
                                          uint64_t total_bytes) {
    if (info.free_bytes >= need) return std::nullopt;
    return export_error(
        K::NoSpace,
        fmt::format("目标盘空间不够\n\n要导出的 {} 个文件共 {}，按 10% 余量（最少 200MB）需要 {}。\n{} 现在只剩 {}。\n请清理目标盘里不需要的文件，或者换一块更大的盘。",
                    file_count, human_size(total_bytes), human_size(need), info.volume_root, human_size(info.free_bytes)));
}

// In the folder the user chose, the kernel judges every step as it would for the user: an engine run as
// root for them writes only where they could themselves, and what it makes is theirs. A link on the way
// is refused first, whatever it leads to. The write probe goes to the folder itself, or to its nearest
// existing parent, and creates nothing; with `create_folder` the missing folders are then made one at a
// time, never through a link. The folder's device, to recognise it when the export opens it.
ExportResult<std::optional<std::string>> enter_folder(const std::string& dest, const std::string& absolute,
                                                      const std::string& ancestor, bool create_folder,
                                                      DestinationSystem& sys) {
    const bool dest_is_folder = is_directory(dest);
    const std::string probe = dest_is_folder ? absolute : ancestor;
    platform::Fd held;
    if (int err = platform::open_folder_no_links(probe, false, held); err == ELOOP) return *destination_unusable(dest, err);
    int err = is_directory(probe) ? sys.probe_writable(probe) : ENOTDIR;
    if (err != 0)
        return export_error(K::Other, fmt::format("这个位置写不进去（{}）：{}\n\n换一个你自己能存文件的文件夹，或者换一块硬盘。",
                                                  probe, refused_write_words(err)));
    err = held.valid() ? 0 : platform::open_folder_no_links(probe, false, held);
    if (err == 0 && create_folder && !dest_is_folder) err = platform::open_folder_no_links(absolute, true, held);
    if (err != 0) return *destination_unusable(dest, err);
    return platform::device_of(held.get());
}

}  // namespace

ExportResult<DestinationInfo> check_destination(const DeviceIdentity& card, const std::string& dest, uint64_t need,
                                                uint64_t file_count, uint64_t total_bytes, bool create_folder,
                                                DestinationSystem& sys) {
    // Her path is judged with her rights alone, from the first look to the folder made: in a folder she
    // cannot enter, a file of root's, a name that is not there and a folder deeper down all look alike to
    // her, and so they do in every answer here. Root's rights serve only the disks (see above).
    platform::ActingAsUser as_user(platform::invoking_user());
    if (auto refused = refuse_file(dest)) return *refused;

    // A relative destination is taken from the working folder, as every later step will take it.
    std::error_code ec;
    std::string absolute = fs::absolute(fs::path(dest), ec).string();
    if (ec) absolute = dest;
    const auto ancestor = platform::existing_ancestor(absolute);
    DestVolume volume;
    auto measured = measure_volume(dest, ancestor, sys, volume);
    if (!measured) return measured.failure();
    DestinationInfo info = std::move(*measured);
    const auto free = sys.free_bytes(absolute);
    if (!free) return export_error(K::Other, fmt::format("无法读取目标盘剩余空间：{}", info.volume_root));
    info.free_bytes = *free;

    if (auto refused = refuse_the_card(card, dest, info, volume, need, sys)) return *refused;
    if (auto refused = refuse_no_room(info, need, file_count, total_bytes)) return *refused;
    auto folder_device = enter_folder(dest, absolute, *ancestor, create_folder, sys);
    if (!folder_device) return folder_device.failure();
    info.folder_device = std::move(*folder_device);
    return info;
}

}  // namespace salvor
