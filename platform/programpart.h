#pragma once
// Where a part of the program installed apart from the running one lies: the same rule for the engine's
// decoding helpers, the root helper's engine and the window's root helper, so that an installed copy finds
// its own parts and a build tree finds the ones it built.
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// `name` in the first of `from_own_dir` (folders relative to the running program's own folder, "." for
// beside it) where it is a regular file, as a normal path; else `built`, where the build put it.
std::string installed_or_built(std::string_view name, std::initializer_list<std::string_view> from_own_dir,
                               std::string built);

}  // namespace platform
