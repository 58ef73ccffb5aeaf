#pragma once
// What target planning reads from the engine's device list: the card's disk (number and size), the
// fixed volumes that may receive the recovered files, and which of them holds a given folder. The
// readers never fail: a missing or ill-typed field is unknown, zero, or no candidate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

struct SourceDisk {
    std::optional<uint32_t> disk_number;  // N of \\.\PhysicalDriveN; unknown when the text names no drive
    uint64_t size = 0;                    // bytes; 0 when unknown
};

struct CandidateVolume {
    std::string letter;  // upper case, no colon: "D"
    std::string root;    // the mount point, "/" or "/mnt/data"
    std::optional<uint32_t> disk_number;
    uint64_t total_bytes = 0;
    uint64_t free_bytes = 0;
};

// The longest prefix of ASCII digits.
std::string_view leading_digits(std::string_view text);

SourceDisk disk_size_for_device(std::string_view device, const nlohmann::json& list);

// The fixed volumes (drive type 3) with a file system, a one-letter name and a mount point, in list order.
std::vector<CandidateVolume> volumes_with_fs(const nlohmann::json& list);
std::optional<CandidateVolume> volume_from_json(const nlohmann::json& volume);

// The volume holding `path`: the real path of `path`, and among the volumes whose mount point is a
// whole-component prefix of it the longest, provided it is the same file system (device number) as the
// real path. So neither ".." nor a link can carry a folder onto another volume. `path` must exist.
const CandidateVolume* volume_for_path(const std::vector<CandidateVolume>& volumes, const std::string& path);

// The disk numbers of the device list, for telling whether a device text names a disk present now.
bool lists_disk(const nlohmann::json& list, uint32_t number);

// What the page knows the card it chose by, besides its number: the fingerprint and size the device
// list gave for it. A disk's number is never another disk's while the machine runs, but the page may
// hold a number from before the card was pulled.
struct ChosenCard {
    std::string fingerprint;
    uint64_t size = 0;
};

inline constexpr const char* kNotTheChosenCard =
    "你选的那张卡已经不在这个位置了（可能被拔出，或插回后换了位置）。请点「重新检测」，再选一次要扫描的卡。";
// Picking a folder on the card to save in mounts it, most often.
inline constexpr const char* kChosenCardMounted =
    "你选的那张卡还插着，但现在被系统挂载着在用（比如在文件管理器里打开了它，或选了它上面的文件夹来保存），这时不能扫描它。"
    "请在文件管理器里弹出（卸载）它，再点「重新检测」；找回的文件请保存到别的盘上。";
inline constexpr const char* kChosenCardInUse =
    "你选的那张卡还插着，但现在被系统占用着（在别处挂载，或被别的程序独占），这时不能扫描它。请先让系统放开它，再点「重新检测」。";

// Why disk `number` of the list is not the chosen card (listed, with its fingerprint and size), in her
// words; nothing when it is. A disk in use is listed unread, without a fingerprint: under the card's
// number and of its size it is still the card, which the system now uses.
std::optional<std::string> chosen_card_refusal(const nlohmann::json& list, uint32_t number, const ChosenCard& card);

// N of a device text of the exact form \\.\PhysicalDriveN; nothing for any other text.
std::optional<uint32_t> physical_drive_number(std::string_view device);

}  // namespace shell
