#include "shell/jsontext.h"

#include "engine/jsonutil.h"

namespace shell {

std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string path_text(const std::filesystem::path& path) { return salvor::utf8_lossy(path.native()); }

}  // namespace shell
