/*
 * Writes and reads JSON text without letting exceptions for bad input reach the caller. One parser
 * is lenient and keeps just the wanted top-level members; the other refuses NUL characters and
 * repeated keys and says why. The rest makes paths and strings fit for display.
 */
#include "shell/base/jsontext.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/utf8.h"

namespace shell {

std::string dump_compact(const nlohmann::json& value) {
    // Invalid UTF-8 becomes the replacement character; the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json object_members(std::string_view text, std::initializer_list<std::string_view> names) {
    using Event = nlohmann::json::parse_event_t;
    nlohmann::json doc = nlohmann::json::parse(
        text,
        [&](int depth, Event event, const nlohmann::json& parsed) {
            // Depth 1 is the outermost object: a key refused there drops its whole value, while
            // keys deeper inside a wanted member are all kept.
            if (depth != 1 || event != Event::key) return true;
            return std::find(names.begin(), names.end(), parsed.get_ref<const std::string&>()) != names.end();
        },
        false);
    // Broken text gives null, valid JSON of another kind an empty object, so callers can tell them
    // apart.
    if (doc.is_discarded()) return nullptr;
    if (!doc.is_object()) return nlohmann::json::object();
    return doc;
}

nlohmann::json parse_strict(std::string_view text, std::string& why) {
    using Event = nlohmann::json::parse_event_t;
    // An empty reason marks success, since the text null also yields a null value.
    why.clear();
    if (text.find('\0') != std::string_view::npos) {
        why = "里面有 NUL 字节";
        return nullptr;
    }
    // The keys of each object still open; nlohmann itself would keep the last of two alike in silence.
    std::vector<std::vector<std::string>> open_objects;
    std::string fault;
    // Notes the first fault and lets parsing run on, so a syntax error further along is reported
    // in its place. Keys are compared within one object: {"a":{"a":1}} passes, {"a":1,"a":2} does
    // not.
    auto keep = [&](int, Event event, nlohmann::json& parsed) {
        if (!fault.empty()) return true;
        if (event == Event::object_start) open_objects.emplace_back();
        if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
        const bool text_value = (event == Event::key || event == Event::value) && parsed.is_string();
        if (text_value && parsed.get_ref<const std::string&>().find('\0') != std::string::npos)
            fault = "里面有写成转义的 NUL 字符";
        if (event == Event::key && fault.empty() && !open_objects.empty()) {
            auto& keys = open_objects.back();
            const std::string& key = parsed.get_ref<const std::string&>();
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                fault = "键 " + debug_quoted(key) + " 出现了不止一次";
            else
                keys.push_back(key);
        }
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text, keep, true);
    } catch (const nlohmann::json::parse_error& e) {
        why = "从第 " + std::to_string(e.byte) + " 个字节起不是完整的 JSON";
        return nullptr;
    }
    if (!fault.empty()) {
        why = fault;
        return nullptr;
    }
    return value;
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
