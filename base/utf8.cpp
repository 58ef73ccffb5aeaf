/*
 * Decodes, checks, repairs, writes, counts and trims UTF-8. Validation, repair and both trims step
 * through the text with decode_utf8, moving on by the length it returns; repair steps over a bad
 * sequence by the length it reports instead. Counting and padding look only at which bytes
 * continue a sequence. The trims return views into the caller's text, which must outlive them.
 */
#include "base/utf8.h"

#include <algorithm>

namespace lumivor {

namespace {

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last scalar of UTF-8 text ending at `end`, and where it starts (a broken byte counts as U+FFFD).
size_t last_scalar(std::string_view text, size_t end, char32_t& c) {
    // Steps back over continuation bytes to a possible lead byte, at most four bytes in all, the
    // longest sequence there is.
    size_t start = end - 1;
    while (start > 0 && continues(text[start]) && end - start < 4) --start;
    size_t bad;
    // The sequence must end exactly at `end`: for "A" followed by a stray 0x80 the walk reaches
    // "A", which decodes to length 1, not 2, so only the stray byte is reported.
    if (decode_utf8(bytes_of(text) + start, end - start, c, bad) != end - start) {
        c = 0xFFFD;  // a stray byte is no character, so never white space
        return end - 1;
    }
    return start;
}

}  // namespace

// Needs n of at least 1, since p[0] is read unchecked. `out` is written only on success.
size_t decode_utf8(const unsigned char* p, size_t n, char32_t& out, size_t& bad) {
    bad = 1;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    // Length and the allowed range of the second byte: this rules out overlong forms, surrogates and
    // values past U+10FFFF.
    size_t width;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        cp = b0 & 0x0F;
        // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would be the
        // surrogate U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up starts no sequence and is bad
        // on its own.
        return 0;
    }
    for (size_t k = 1; k < width; ++k) {
        if (k >= n) {
            // Cut off by the end: E4 B8 with n = 2 stops at k = 2, so both bytes make one bad
            // sequence.
            bad = k;
            return 0;
        }
        const unsigned char b = p[k];
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The offending byte is left out, so the caller decodes it afresh: in E4 41 only E4 is
            // bad and the "A" survives.
            bad = k;
            return 0;
        }
        // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return width;
}

bool valid_utf8(std::string_view text) {
    const unsigned char* p = bytes_of(text);
    for (size_t i = 0; i < text.size();) {
        // Mostly ASCII, read a byte at a time without decoding: long texts (a whole history) are checked.
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t c;
        size_t bad;
        const size_t len = decode_utf8(p + i, text.size() - i, c, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // A starting size only: one bad byte becomes three, so repaired text can outgrow it.
    out.reserve(in.size());
    const unsigned char* p = bytes_of(in);
    for (size_t i = 0; i < in.size();) {
        char32_t c;
        size_t bad;
        const size_t len = decode_utf8(p + i, in.size() - i, c, bad);
        if (len == 0) {
            out += kReplacement;
            // `bad` is at least 1, so the loop always advances.
            i += bad;
        } else {
            out.append(in.substr(i, len));
            i += len;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Replaced before the width is chosen, so U+FFFD takes the three-byte branch.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

size_t char_count(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continues(c); }));
}

std::string pad_chars(std::string_view text, size_t width) {
    const size_t chars = char_count(text);
    std::string out(text);
    // The test keeps the unsigned subtraction from wrapping; text already wide enough comes back
    // whole, never cut.
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range stops short of U+200B, the zero width space, which is not White_Space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_end_unicode(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        char32_t c;
        const size_t start = last_scalar(text, end, c);
        // A broken byte arrives as U+FFFD, which is no space, so trimming stops there and keeps
        // it.
        if (!is_unicode_space(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_start_unicode(std::string_view text) {
    const unsigned char* p = bytes_of(text);
    size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        size_t bad;
        const size_t len = decode_utf8(p + i, text.size() - i, c, bad);
        if (len == 0 || !is_unicode_space(c)) break;
        i += len;
    }
    return text.substr(i);
}

std::string_view trim_unicode(std::string_view text) { return trim_start_unicode(trim_end_unicode(text)); }

}  // namespace lumivor
