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

LeadingDecimal leading_decimal(std::string_view text) {
    // Past 64 bits from_chars still ends after the whole run of digits, so the run's length is known
    // either way; with no digit at all it ends where it began.
    uint64_t v = 0;
    const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    const auto digits = static_cast<size_t>(at - text.data());
    if (ec != std::errc()) return {std::nullopt, digits};
    return {v, digits};
}

std::string fixed_decimal(double value, int decimals) {
    // glibc's printf rounds the exact binary value with the current (nearest-even) rounding mode.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace lumivor
