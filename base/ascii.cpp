/*
 * Both functions compare byte values against ASCII ranges alone, so the bytes of a multi-byte
 * UTF-8 character match none of them and stay as they are.
 */
#include "base/ascii.h"

namespace lumivor {

std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace lumivor
