#pragma once
// UTF-8 text as the programs meet it: names from a card, a user's folders, another program's output.
// One decoder says what a well-formed sequence is; validity, lossy repair, trimming and counting all
// follow it, so that no two of them can disagree about the same bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace lumivor {

// Decodes one UTF-8 scalar at p[0..n). Returns its length (1..4) and sets `out`; returns 0 when the bytes
// there are no valid sequence, and sets `bad` to the length of the invalid part that one replacement
// character stands for (at least 1; an incomplete sequence cut by the end covers what is left).
size_t decode_utf8(const unsigned char* p, size_t n, char32_t& out, size_t& bad);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// `bytes` as text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal bad prefix).
std::string utf8_lossy(std::string_view bytes);

// Appends `c` as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t c);

// `text` written again one code point at a time: `put(c, out)` appends what stands for each. An invalid
// sequence comes as U+FFFD, one per maximal bad prefix, as utf8_lossy has it.
template <class Put>
std::string rewrite_code_points(std::string_view text, Put put) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        size_t bad = 0;
        const size_t len = decode_utf8(p + i, text.size() - i, c, bad);
        put(len != 0 ? c : char32_t{0xFFFD}, out);
        i += len != 0 ? len : bad;
    }
    return out;
}

// The code points of UTF-8 text: every byte that does not continue a sequence counts as one.
size_t char_count(std::string_view text);

// Pads `text` on the right with blanks to `width` characters, each code point counting as one
// (a Chinese character is one, unlike printf and fmt widths, which count bytes or columns).
std::string pad_chars(std::string_view text, size_t width);

// Unicode white space (the set Rust's char::is_whitespace and Unicode's White_Space property name).
bool is_unicode_space(char32_t c);

// Removes Unicode white space at the end (and, for trim, at both ends) of UTF-8 text.
std::string_view trim_end_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_unicode(std::string_view text);

}  // namespace lumivor
