#pragma once
// Whether an earlier scan can be continued from its break point, and what the page shows of it: read
// from the session folder alone, without starting the engine. The folder and what is read in it are
// opened without following links. Only the end of the live record file is read.
#include <string>

#include <nlohmann/json.hpp>

#include "shell/runner/enginerun.h"

namespace shell {

lumivor::Result<nlohmann::json> resume_info(const std::string& session);

}  // namespace shell
