#pragma once
// The export history: one JSON line per finished export in export-records.jsonl in the data folder,
// appended after each export and listed newest first for the records screen.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/files.h"

namespace shell {

// What export_files hands over after an export whose engine ended with 0 or 1.
struct ExportRecordInput {
    std::string session_dir;                // the session folder as the page passed it
    std::string actual_dest;                // the folder the export actually wrote to
    std::string manifest;                   // the manifest the engine named; empty: export-manifest.json
                                            // in actual_dest
    std::vector<std::string> failed_names;  // in the outcome's order
    uint64_t files_ok = 0;
    uint64_t files_failed = 0;
};

// <data folder>/export-records.jsonl; nothing is created.
std::filesystem::path export_records_path(const std::filesystem::path& data_dir);

// Builds the record of one export and appends it as one line.
// Errors: "没有拿到实际导出目录，这条记录没写", "建不了记录目录 {}：{}", "打不开记录文件 {}：{}",
// "记录序列化失败：{}", "写记录失败：{}".
lumivor::Result<nlohmann::json> append_export_record_to(const std::filesystem::path& records_file,
                                                      const ExportRecordInput& input);

// The listing reply {dir, exists, items (at most 500, newest first, each with seq), path, problems,
// total, total_whole}. `total` counts every line of the history that holds a JSON value, and `seq` is a
// record's place among them. A line that is JSON but no record this program writes (a value of another
// kind, a member of the wrong type) is not listed: `problems` names it, by its line, with what is wrong
// (20 at most, then how many more). A history too long to read through (past 64 MiB: no real one) is
// read at its last 32 MiB only; then `total_whole` is false, `total` counts only the records read there,
// lines are named counting from the end, and the items carry no seq, since their place among all the
// records is not known.
nlohmann::json list_export_records_at(const std::filesystem::path& records_file);

}  // namespace shell
