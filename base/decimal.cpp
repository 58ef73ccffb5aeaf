#include "base/decimal.h"

#include <charconv>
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

std::optional<double> parse_fixed_decimal(std::string_view text) {
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    auto digits = [](std::string_view t) { return !t.empty() && t.find_first_not_of("0123456789") == t.npos; };
    if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) return std::nullopt;
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, v, std::chars_format::fixed);
    if (ec != std::errc() || at != end) return std::nullopt;
    return v;
}

std::string fixed_decimal(double value, int decimals) {
    // to_chars writes what printf writes in the C locale, whatever locale the program runs in: the
    // exact binary value rounded half to even, with "." before the decimals.
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return "inf";
    return std::string(buf, end);
}

}  // namespace lumivor
