#pragma once
// The dry run before a recovery: the session must be organized, then the engine checks the card, the
// destination and the selection without writing anything.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/runner/enginerun.h"

namespace shell {

// Both engine runs are started through `registry` when given (run_engine_to_end).
lumivor::Result<nlohmann::json> check_recover_body(const std::string& engine, const std::string& session,
                                                   const std::string& dest, const std::vector<std::string>& files,
                                                   EngineRegistry* registry = nullptr);

std::string format_recheck_parse_error(const std::exception& e);

}  // namespace shell
