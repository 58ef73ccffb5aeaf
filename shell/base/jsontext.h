#pragma once
// Text the shell hands on is UTF-8: file names from cards and lines of other programs may not be, and
// must never make a JSON writer throw.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// Writes a value's JSON text piece by piece to `put`, as it is read; the error text when it could not be
// written whole, else empty. It may be run more than once, also from another thread.
using ValueWriter = std::function<std::string(const std::function<void(std::string_view)>& put)>;

// Compact JSON (non-ASCII as UTF-8, not escaped); invalid bytes in any text become U+FFFD.
std::string dump_compact(const nlohmann::json& value);

// The named top-level members of a JSON object's text, parsed; the others are skipped as they are read,
// never built: a scan's report lists every file it found, and a reader of a few facts of it held them all
// (14 MB at 20,000 files). Null when the text is no JSON; a value that is no object has no members.
nlohmann::json object_members(std::string_view text, std::initializer_list<std::string_view> names);

// One JSON document as the shell's own small files hold it, read as hostile input: one value, white
// space around it, no NUL byte (written raw or as an escape) and no key twice in one object. Anything else
// is null (never a discarded value), with `why` saying what was wrong with the text.
nlohmann::json parse_strict(std::string_view text, std::string& why);

// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// A text in double quotes as the log lines show it: backslash and double quote escaped, \n \r \t, other
// control characters as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace shell
