// The JSON readers against nlohmann's own parser: on every document that parser takes, the members
// read back are the ones it read, kind for kind and value for value (refused only for a key twice or
// a NUL, which it lets through); what it refuses is refused; and every message is valid UTF-8.
#include <cmath>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/utf8.h"
#include "engine/base/jsonutil.h"
#include "fuzz/require.h"

namespace {

bool refused_for_what_it_lets_through(const std::string& error) {
    return error.find("出现了不止一次") != std::string::npos || error.find("NUL 字节") != std::string::npos ||
           error.find("嵌套超过") != std::string::npos;
}

// What the streamed reader refuses to hold, however valid the JSON.
bool past_what_a_stream_holds(const std::string& error) {
    return refused_for_what_it_lets_through(error) || error.find("内容超过") != std::string::npos ||
           error.find("成员超过") != std::string::npos;
}

void compare(salvor::JsonMembers& m, const nlohmann::json& dom) {
    for (const auto& [key, value] : dom.items()) {
        const salvor::JsonValue* v = m.find(key);
        fuzz::require(v != nullptr, "member missing");
        switch (value.type()) {
        case nlohmann::json::value_t::string:
            fuzz::require(m.text(key) == value.get<std::string>(), "text differs");
            break;
        case nlohmann::json::value_t::number_unsigned:
            fuzz::require(m.number(key) == value.get<uint64_t>(), "number differs");
            break;
        case nlohmann::json::value_t::number_integer: {
            const int64_t n = value.get<int64_t>();  // negative, or -0
            fuzz::require(m.number(key) == (n >= 0 ? std::optional<uint64_t>(uint64_t(n)) : std::nullopt),
                          "integer differs");
            break;
        }
        case nlohmann::json::value_t::number_float: {
            const double d = value.get<double>();
            fuzz::require(m.real(key) == d || (std::isnan(d) && std::isnan(*m.real(key))), "real differs");
            // A number taken as whole is the double's value where a double holds it exactly.
            if (const auto n = m.number(key); n && *n < (uint64_t(1) << 53))
                fuzz::require(double(*n) == d, "whole float differs");
            break;
        }
        case nlohmann::json::value_t::boolean:
            fuzz::require(m.flag(key) == value.get<bool>(), "flag differs");
            break;
        case nlohmann::json::value_t::null:
            fuzz::require(!m.text(key) && !m.number(key) && !m.flag(key), "null taken for a value");
            break;
        case nlohmann::json::value_t::object:
            fuzz::require(v->kind == salvor::JsonValue::Kind::Object, "object kind differs");
            break;
        case nlohmann::json::value_t::array:
            fuzz::require(v->kind == salvor::JsonValue::Kind::Array, "array kind differs");
            break;
        default:
            fuzz::require(false, "unexpected kind");
        }
    }
    fuzz::require(lumivor::valid_utf8(m.fault()), "fault is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto ours = salvor::read_json_object(text, "doc.json");
    auto streamed = salvor::read_json_stream(salvor::lines_of_text(text), "doc.json", "files",
                                             [](salvor::JsonMembers& item, salvor::JsonMembers&) {
                                                 fuzz::require(lumivor::valid_utf8(item.where()), "item name");
                                                 return std::string();
                                             });
    if (!ours) fuzz::require(lumivor::valid_utf8(ours.error()), "error is not UTF-8");
    if (!streamed) fuzz::require(lumivor::valid_utf8(streamed.error()), "stream error is not UTF-8");
    // nlohmann stops at a NUL as at the end of its input; the text up to there is what it reads.
    const nlohmann::json dom = nlohmann::json::parse(text, nullptr, false);
    if (dom.is_discarded() || !dom.is_object()) {
        fuzz::require(!ours, "taken what nlohmann refuses");
        return 0;
    }
    if (!ours) {
        fuzz::require(refused_for_what_it_lets_through(ours.error()), "refused a document nlohmann reads");
        return 0;
    }
    compare(*ours, dom);
    // Without a list member the stream reads the same document the same way.
    if (!dom.contains("files")) {
        if (!streamed) {
            fuzz::require(past_what_a_stream_holds(streamed.error()), "stream refused what the whole reading took");
            return 0;
        }
        compare(*streamed, dom);
    }
    return 0;
}
