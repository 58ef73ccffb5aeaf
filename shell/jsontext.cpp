#include "shell/jsontext.h"

#include <cerrno>
#include <system_error>

#include "engine/jsonutil.h"

namespace shell {

std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string path_text(const std::filesystem::path& path) { return salvor::utf8_lossy(path.native()); }

std::string os_error_text(int err) {
    std::string text = std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
    // The page tells a full disk by these words, whatever the system's own text says.
    if (err == ENOSPC || err == EDQUOT) text = "空间不足：" + text;
    return text;
}

}  // namespace shell
