#pragma once
// Numbers written as text, read and written the same way whatever the locale: what a program wrote
// (another program's output, a file of ours, an argument) is read back with std::from_chars, never with
// a loop of its own, and refused whole when any of it is not the number, unless only the number a text
// starts with is asked for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivor {

// Digits of `base` (8, 10 or 16, either case) only, at least one, no sign or blank, value at most `max`.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max = UINT64_MAX, int base = 10);

// ASCII digits only (with one leading "+" when `allow_plus`), at least one, value at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, bool allow_plus, uint64_t max = UINT64_MAX);

// The run of ASCII digits `text` starts with, read as a decimal number, for names that carry a number
// before other text (f0012345.jpg): `digits` is the run's length, 0 when `text` does not start with a
// digit; `value` is nothing when there is no run or its number is past 64 bits.
struct LeadingDecimal {
    std::optional<uint64_t> value;
    size_t digits = 0;
};
LeadingDecimal leading_decimal(std::string_view text);

// A number in fixed notation as the engine writes sizes ("1.5", "12"): ASCII digits, then at most one
// "." and more digits; no sign, exponent or blank. Nothing when the text is anything else.
std::optional<double> parse_fixed_decimal(std::string_view text);

// A double in fixed notation with `decimals` digits, rounded half to even on its exact binary value.
std::string fixed_decimal(double value, int decimals);

}  // namespace lumivor
