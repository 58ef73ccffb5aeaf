/*
 * Formats text and sizes for the console; out_line and err_line print what they are given
 * unfiltered, so a foreign name must pass through shown_name first.
 */
#include "engine/base/console.h"

#include <cstdio>
#include <iterator>

#include "base/decimal.h"
#include "base/utf8.h"

namespace salvor {

void out_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fputs(s.c_str(), stdout);
}

void err_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fputs(s.c_str(), stderr);
}

std::string shown_name(std::string_view name) {
    return lumivor::rewrite_code_points(name, [](char32_t c, std::string& out) {
        // Tests decoded code points, not bytes, so UTF-8 continuation bytes in 0x80 to 0x9F
        // survive.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += '?';
        else lumivor::append_utf8(out, c);
    });
}

std::string human_size(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1024.0;
    size_t u = 0;
    // 1572864 bytes: 1536.0 KB, then 1.5 MB. The index bound stops at TB.
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    return lumivor::fixed_decimal(v, 1) + " " + units[u];
}

}  // namespace salvor
