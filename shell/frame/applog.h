#pragma once
// The application log: one file a day (logs/app-YYYYMMDD.log in the data folder), one line per entry,
// the seven newest files kept. Logging never fails towards its caller.
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// Appends "YYYY-MM-DDTHH:MM:SS [category] message\n" to today's file and prunes the folder.
void app_log(std::string_view category, std::string_view message);

// The same, into another log folder (the tests' own).
void app_log_into(const std::filesystem::path& dir, std::string_view category, std::string_view message);

// Deletes the oldest app-*.log files of `dir` until seven remain.
void prune_logs(const std::filesystem::path& dir);

}  // namespace shell
