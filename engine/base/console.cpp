#include "engine/base/console.h"

#include <cstdio>
#include <iterator>

#include "base/decimal.h"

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

std::string human_size(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1024.0;
    size_t u = 0;
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    return lumivor::fixed_decimal(v, 1) + " " + units[u];
}

}  // namespace salvor
