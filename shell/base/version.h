#pragma once
#include <string_view>

namespace shell {

// The shell's own version: shown by the page, compared by the version check, sent with usage events.
inline constexpr std::string_view CURRENT_VERSION = "0.8.7";

}  // namespace shell
