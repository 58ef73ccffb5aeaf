#pragma once
// ASCII-only text rules, for what is ASCII by its format (command-line words, file extensions, the
// fields of a line another program wrote) and must not change with the locale.
#include <string>
#include <string_view>

namespace lumivor {

// `text` without ASCII white space (blank, tab, line feed, vertical tab, form feed, carriage return)
// at either end.
std::string_view trim_ascii(std::string_view text);

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace lumivor
