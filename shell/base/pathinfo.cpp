/*
 * Answers both questions with stat, which follows links; the space query climbs from a path that
 * need not exist yet to the first level that does, and measures there.
 */
#include "shell/base/pathinfo.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/blockdev.h"

namespace shell {

PathCheck path_check(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return {true, S_ISDIR(st.st_mode)};
}

std::optional<VolumeSpace> free_space_of(const std::string& path) {
    std::filesystem::path p(path);
    while (!p.empty()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            const auto space = platform::volume_space(p.string());
            if (!space) return std::nullopt;
            return VolumeSpace{space->total_bytes, space->free_bytes};
        }
        if (!p.has_relative_path()) return std::nullopt;  // a root that does not exist
        std::filesystem::path up = p.parent_path();
        if (up == p) return std::nullopt;
        p = std::move(up);
    }
    // A relative path such as a/b climbs to a, then to the empty path, and ends here; the current
    // folder is not tried.
    return std::nullopt;
}

}  // namespace shell
