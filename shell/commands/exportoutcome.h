#pragma once
// What export_files makes of the runner's outcome: the "export" log line, whether the export ever
// started, and what goes into the export history.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/services/records.h"

namespace shell {

struct ExportSummary {
    int64_t code = -1;  // -1 when the outcome has no whole signed number
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint64_t files_ok = 0;
    std::string actual_dest;
    std::string manifest;
    std::vector<std::string> failed;  // the text elements of "failed", in order

    // "code={} 成功={} 字节={} dest={}"
    std::string log_line() const;
    // Exit 1 with no row and no manifest: the engine refused before the first file, and its error
    // output is the whole message.
    bool refused_before_copying() const;
    // For exit codes 0 and 1 only.
    std::optional<ExportRecordInput> record_input(const std::string& session) const;
};

ExportSummary summarize_export(const nlohmann::json& outcome);

}  // namespace shell
