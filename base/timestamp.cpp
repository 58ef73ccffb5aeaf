/*
 * Formats the current second in the local time zone, with no zone offset in the text.
 */
#include "base/timestamp.h"

#include <ctime>
#include <fmt/format.h>

namespace lumivor {

std::string local_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0: 125 and 3 print as 2025-04.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace lumivor
