/*
 * Turns the engine's JSON device list into the answers target planning needs: which disk a device
 * text names, which volumes can take files, which volume holds a folder, and whether a disk is
 * still the chosen card. Lookups go through member(), which gives null for a missing field, and
 * whole(), which turns null or an ill-typed value into nothing, so they chain without checks in
 * between. Volumes pass from volumes_with_fs() through volume_from_json() to volume_for_path(),
 * which relies on the normalized roots made on the way. Nothing is kept between calls.
 */
#include "shell/runner/devicelist.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/utf8.h"

namespace shell {
namespace {

// A JSON number written without fraction or exponent and not negative.
std::optional<uint64_t> whole(const nlohmann::json* v) {
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    // The library keeps signed and unsigned integers apart, so a value above INT64_MAX is read
    // here and a signed one is tested for its sign below.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    const int64_t n = v->get<int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
}

// The pointer leads into `obj` itself and is good only while that document lives unchanged.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<uint32_t> whole32(const nlohmann::json* v) {
    auto n = whole(v);
    // A number too wide is unknown rather than cut: 4294967296 would otherwise become 0 and name
    // another disk.
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

// `prefix` equals `path` or is followed in it by a "/" (a mount point "/" prefixes every absolute path).
bool component_prefix(const std::string& prefix, const std::string& path) {
    // The general rule below would fail for "/": in "/mnt" the character after the prefix is "m",
    // not a slash.
    if (prefix == "/") return path.starts_with('/');
    if (!path.starts_with(prefix)) return false;
    // "/mnt/data" thus holds "/mnt/data/x" but not "/mnt/data2".
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

std::optional<dev_t> device_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

}  // namespace

std::string_view leading_digits(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return text.substr(0, n);
}

SourceDisk disk_size_for_device(std::string_view device, const nlohmann::json& list) {
    SourceDisk out;
    const std::string lower = lumivor::ascii_lower(device);
    const size_t at = lower.find("physicaldrive");
    if (at == std::string::npos) return out;
    // The 13 skips "physicaldrive", found in any case and anywhere in the text; lowering ASCII
    // letters moves no offsets, so `at` fits the original text too.
    auto n = lumivor::parse_decimal(leading_digits(std::string_view(device).substr(at + 13)), false, UINT32_MAX);
    if (!n) return out;
    // Set before the list is searched, so a disk the list lacks still has its number, with size 0.
    out.disk_number = static_cast<uint32_t>(*n);
    const nlohmann::json* disks = member(list, "disks");
    if (disks == nullptr || !disks->is_array()) return out;
    for (const auto& d : *disks) {
        if (whole(member(d, "number")) == std::optional<uint64_t>(*n)) {
            out.size = whole(member(d, "size")).value_or(0);
            break;
        }
    }
    return out;
}

std::optional<CandidateVolume> volume_from_json(const nlohmann::json& volume) {
    if (whole(member(volume, "drive_type")) != std::optional<uint64_t>(3)) return std::nullopt;
    const nlohmann::json* letter = member(volume, "letter");
    if (letter == nullptr || !letter->is_string()) return std::nullopt;
    std::string_view l = lumivor::trim_unicode(letter->get_ref<const std::string&>());
    while (!l.empty() && l.back() == ':') l.remove_suffix(1);
    // Trimmed again for a space before the colon: " d : " becomes "d :", then "d ", then "d", and
    // is stored as "D".
    l = lumivor::trim_unicode(l);
    if (l.size() != 1 || !std::isalpha(static_cast<unsigned char>(l[0]))) return std::nullopt;
    // The mount point stands where the drive letter's root would: without it nothing can be joined.
    const nlohmann::json* root = member(volume, "root");
    if (root == nullptr || !root->is_string() || !root->get_ref<const std::string&>().starts_with('/'))
        return std::nullopt;
    CandidateVolume v;
    v.letter = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(l[0]))));
    v.root = std::filesystem::path(root->get<std::string>()).lexically_normal().string();
    // Normalizing "/mnt//data/" leaves "/mnt/data/"; component_prefix() expects the slash after
    // the root, not in it. The root "/" itself stays.
    if (v.root.size() > 1 && v.root.ends_with('/')) v.root.pop_back();
    v.disk_number = whole32(member(volume, "disk_number"));
    v.total_bytes = whole(member(volume, "total_bytes")).value_or(0);
    v.free_bytes = whole(member(volume, "free_bytes")).value_or(0);
    return v;
}

std::vector<CandidateVolume> volumes_with_fs(const nlohmann::json& list) {
    std::vector<CandidateVolume> out;
    const nlohmann::json* vols = member(list, "volumes");
    if (vols == nullptr || !vols->is_array()) return out;
    for (const auto& v : *vols) {
        const nlohmann::json* fs = member(v, "fs");
        if (fs == nullptr || !fs->is_string() || fs->get_ref<const std::string&>().empty()) continue;
        if (auto c = volume_from_json(v)) out.push_back(std::move(*c));
    }
    return out;
}

// The result points into `volumes`, so it must not outlive that vector or a change to it.
const CandidateVolume* volume_for_path(const std::vector<CandidateVolume>& volumes, const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return nullptr;
    const std::string r(real);
    std::free(real);
    const CandidateVolume* best = nullptr;
    for (const auto& v : volumes) {
        // For "/mnt/data/x", "/mnt/data" (9 characters) beats "/" (1); between equal roots the
        // first listed stays.
        if (component_prefix(v.root, r) && (best == nullptr || v.root.size() > best->root.size())) best = &v;
    }
    if (best == nullptr) return nullptr;
    auto dev_path = device_of(r);
    auto dev_root = device_of(best->root);
    // A file system mounted below the best root but absent from `volumes` shows here: its device
    // number differs, so the folder belongs to no candidate.
    if (!dev_path || !dev_root || *dev_path != *dev_root) return nullptr;
    return best;
}

bool lists_disk(const nlohmann::json& list, uint32_t number) {
    const nlohmann::json* disks = member(list, "disks");
    if (disks == nullptr || !disks->is_array()) return false;
    for (const auto& d : *disks) {
        if (whole(member(d, "number")) == std::optional<uint64_t>(number)) return true;
    }
    return false;
}

std::optional<std::string> chosen_card_refusal(const nlohmann::json& list, uint32_t number, const ChosenCard& card) {
    const nlohmann::json* disks = member(list, "disks");
    if (disks == nullptr || !disks->is_array()) return kNotTheChosenCard;
    for (const auto& d : *disks) {
        if (whole(member(d, "number")) != std::optional<uint64_t>(number)) continue;
        // Size is tested before the fingerprint, so a disk of another size is refused whatever
        // else it says, and the in-use answers are given only for a disk of the card's size.
        if (whole(member(d, "size")) != std::optional<uint64_t>(card.size)) return kNotTheChosenCard;
        const nlohmann::json* fingerprint = member(d, "fingerprint");
        if (fingerprint != nullptr && fingerprint->is_string() && *fingerprint == card.fingerprint) return std::nullopt;
        const nlohmann::json* use = member(d, "in_use");
        if (use == nullptr || !use->is_string() || use->get<std::string>().empty()) return kNotTheChosenCard;
        return *use == "mounted" ? kChosenCardMounted : kChosenCardInUse;
    }
    return kNotTheChosenCard;
}

std::optional<uint32_t> physical_drive_number(std::string_view device) {
    constexpr std::string_view prefix = "\\\\.\\PhysicalDrive";
    if (!device.starts_with(prefix)) return std::nullopt;
    std::string_view digits = device.substr(prefix.size());
    if (digits.empty() || leading_digits(digits).size() != digits.size()) return std::nullopt;
    // One number has one accepted text: "0" and "10" pass, "01" does not.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    auto n = lumivor::parse_decimal(digits, false, UINT32_MAX);
    if (!n) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

}  // namespace shell
