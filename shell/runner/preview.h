#pragma once
// The engine's verdict on a session's organize step, and the preview of a finished scan with what the
// page needs beside the engine's report (absolute thumbnail and full-view paths, the verdict, facts of
// the scan's report).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/base/jsontext.h"
#include "shell/runner/enginerun.h"

namespace shell {

struct OrganizeStatus {
    bool ok = false;
    bool legacy = false;
    std::string phase = "unknown";
    uint64_t products_left = 0;
    uint64_t unknown = 0;
    std::string reason;  // why the step stopped or waits, in the engine's words; empty when it did not
};

// `salvor organize-status --session <session>`; started through `registry` when given (run_engine_to_end).
lumivor::Result<OrganizeStatus> engine_organize_status(const std::string& engine, const std::string& session,
                                                       EngineRegistry* registry = nullptr);

// `salvor preview --dir <session>`, then the report with the shell's keys, written as JSON text when the
// answer is handed on; logs under "organize".
lumivor::Result<ValueWriter> run_preview_body(const std::string& engine, const std::string& session, const LogSink& log,
                                              EngineRegistry* registry = nullptr);

}  // namespace shell
