#include "platform/disks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDrivePrefix = "\\\\.\\PhysicalDrive";

std::string read_first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

bool is_virtual_kind(const std::string& name) {
    for (std::string_view prefix : {"ram", "zram", "dm-", "md", "sr", "fd", "loop", "nbd"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// Snap package images are loop devices too, but never a card.
bool is_snap_image(const std::string& backing) {
    return backing.starts_with("/var/lib/snapd/") || backing.ends_with(".snap");
}

std::optional<int> loop_number(const std::string& name) {
    if (!name.starts_with("loop") || name.size() == 4) return std::nullopt;
    int n = 0;
    for (char c : name.substr(4)) {
        if (c < '0' || c > '9' || n > 100000000) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

std::vector<WholeDisk> whole_disks(const SystemRoots& roots) {
    std::vector<std::string> real;
    std::vector<std::pair<int, std::string>> loops;
    std::error_code ec;
    const fs::path block = fs::path(roots.sysfs) / "block";
    for (const auto& entry : fs::directory_iterator(block, ec)) {
        std::string name = entry.path().filename().string();
        if (auto n = loop_number(name)) {
            std::string backing = read_first_line(entry.path() / "loop" / "backing_file");
            if (!backing.empty() && !is_snap_image(backing)) loops.emplace_back(*n, name);
            continue;
        }
        if (is_virtual_kind(name)) continue;
        std::error_code ec2;
        if (fs::exists(entry.path() / "device", ec2)) real.push_back(name);
    }
    std::sort(real.begin(), real.end());
    std::sort(loops.begin(), loops.end());
    std::vector<WholeDisk> disks;
    for (const auto& name : real)
        disks.push_back({static_cast<int>(disks.size()), name, (fs::path(roots.dev) / name).string()});
    for (const auto& [n, name] : loops)
        disks.push_back({static_cast<int>(disks.size()), name, (fs::path(roots.dev) / name).string()});
    return disks;
}

std::optional<WholeDisk> find_whole_disk(const std::string& path, const SystemRoots& roots) {
    const auto disks = whole_disks(roots);
    if (path.starts_with(kDrivePrefix)) {
        std::string digits = path.substr(kDrivePrefix.size());
        if (digits.empty() || digits.size() > 6 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        size_t n = std::stoul(digits);
        if (n < disks.size()) return disks[n];
        return std::nullopt;
    }
    // A block device given by any path: match by device number, not by text.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    const std::string want = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    for (const auto& d : disks)
        if (read_first_line(fs::path(roots.sysfs) / "block" / d.name / "dev") == want) return d;
    return std::nullopt;
}

std::string native_device_path(const std::string& path, const SystemRoots& roots) {
    if (!path.starts_with(kDrivePrefix)) return path;
    if (auto d = find_whole_disk(path, roots)) return d->dev_path;
    return path;
}

}  // namespace platform
