#include "shell/base/jsontext.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/utf8.h"

namespace shell {

std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json object_members(std::string_view text, std::initializer_list<std::string_view> names) {
    using Event = nlohmann::json::parse_event_t;
    nlohmann::json doc = nlohmann::json::parse(
        text,
        [&](int depth, Event event, const nlohmann::json& parsed) {
            if (depth != 1 || event != Event::key) return true;
            return std::find(names.begin(), names.end(), parsed.get_ref<const std::string&>()) != names.end();
        },
        false);
    if (doc.is_discarded()) return nullptr;
    if (!doc.is_object()) return nlohmann::json::object();
    return doc;
}

std::string path_text(const std::filesystem::path& path) { return lumivor::utf8_lossy(path.native()); }

std::string debug_quoted(std::string_view t) {
    std::string out = "\"";
    for (char c : t) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace shell
