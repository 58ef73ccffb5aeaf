#pragma once
// Small questions about a path from the page: does it exist and is it a folder, and how large and how
// full is the volume it is (or would be) on.
#include <cstdint>
#include <optional>
#include <string>

namespace shell {

struct PathCheck {
    bool exists = false;
    bool is_dir = false;
};
PathCheck path_check(const std::string& path);

struct VolumeSpace {
    uint64_t total = 0;
    uint64_t free = 0;  // every free byte of the volume, not only the caller's share
};
// The volume of `path`, or of its nearest existing ancestor. Nothing when no level exists or the query
// of the first existing level fails (the walk never goes past it).
std::optional<VolumeSpace> free_space_of(const std::string& path);

}  // namespace shell
