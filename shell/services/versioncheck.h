#pragma once
// Whether the web service knows a newer release than this shell's own.
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// True when `candidate` is strictly newer than `reference`: both read as their runs of decimal digits
// ("v0.8.7-rc1" is 0, 8, 7, 1), compared in turn, a missing place counting as 0. A run that does not
// fit 64 bits makes it false.
bool compare_versions(std::string_view candidate, std::string_view reference);

// GET <base>/version: {"checked": false} for no base address and for every failure, else
// {"checked": true, "has_new": ..., "latest": ...}.
nlohmann::json check_version_task(std::string_view base);

}  // namespace shell
