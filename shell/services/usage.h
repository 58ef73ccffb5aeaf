#pragma once
// Usage events ("launch", "scan") for the web service, sent only after the user agreed, with an
// identifier that tells one installation from another and nothing about the machine.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace shell {

// "launch" and "scan", exactly as written.
bool is_usage_event(std::string_view name);

// The SHA-256 (hex) of a random 128-bit value kept in <data folder>/device-id (0600), created on first
// use.
lumivor::Result<std::string> device_id(const std::filesystem::path& data_dir);

// POST <base>/event with {"device_id", "name", "version"}: {"ok": true} only for a 2xx answer.
// Nothing is sent, and no identifier made, for an unknown name, before the agreement (`agreed` is
// whether agreement.json passes the start-up check) or without a base address.
nlohmann::json report_event_task(std::string_view base, std::string_view name, bool agreed,
                                 const std::filesystem::path& data_dir);

}  // namespace shell
