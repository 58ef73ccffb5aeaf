#include "base/decimal.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace lumivor {

std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max, int base) {
    // from_chars takes no blank, no prefix, and no sign of either kind for an unsigned type.
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, v, base);
    if (ec != std::errc() || at != end || v > max) return std::nullopt;
    return v;
}

std::optional<uint64_t> parse_decimal(std::string_view text, bool allow_plus, uint64_t max) {
    if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
    return parse_digits(text, max);
}

std::string fixed_decimal(double value, int decimals) {
    // glibc's printf rounds the exact binary value with the current (nearest-even) rounding mode.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace lumivor
