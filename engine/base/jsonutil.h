#pragma once
// The engine writes its JSON by hand from fixed templates and reads back only the few values it needs
// by key lookup; these helpers and the two text forms every console summary uses live here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace salvor {

// Escapes quote, backslash and control characters; everything else (DEL, non-ASCII) is copied.
std::string json_escape(std::string_view text);

// A quoted, escaped string, or the bare word null when absent.
std::string json_str_or_null(const std::optional<std::string>& text);

// The value of the first member named `key`: strings unescaped, other values as their raw text.
// Null and a missing key give nothing. Meant for the engine's own files only.
std::optional<std::string> json_parse(std::string_view document, std::string_view key);

// ASCII digits only (with one leading "+" when `allow_plus`), at least one, value at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, bool allow_plus, uint64_t max = UINT64_MAX);

// json_parse read as an unsigned decimal number ("+" allowed, nothing else).
std::optional<uint64_t> json_get(std::string_view document, std::string_view key);

// Local time as 2025-04-03T09:05:07.
std::string engine_timestamp();

// Bytes in steps of 1024: "1023 B", "1.5 KB", ..., "1024.0 TB".
std::string human_size(uint64_t bytes);

// A double in fixed notation with `decimals` digits, rounded half to even on its exact binary value.
std::string fixed_decimal(double value, int decimals);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// `bytes` as text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal bad prefix).
std::string utf8_lossy(std::string_view bytes);

// Decodes one UTF-8 scalar at p[0..n). Returns its length (1..4) and sets `out`; returns 0 when the bytes
// there are no valid sequence, and sets `bad` to the length of the invalid part that one replacement
// character stands for (at least 1; an incomplete sequence cut by the end covers what is left).
size_t decode_utf8(const unsigned char* p, size_t n, char32_t& out, size_t& bad);

// Unicode white space (the set Rust's char::is_whitespace and Unicode's White_Space property name).
bool is_unicode_space(char32_t c);

// Removes Unicode white space at the end (and, for trim, at both ends) of UTF-8 text.
std::string_view trim_end_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_unicode(std::string_view text);

// Appends `c` as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t c);

// `text` without ASCII white space (blank, tab, line feed, vertical tab, form feed, carriage return)
// at either end.
std::string_view trim_ascii(std::string_view text);

// One console line: the text and its line end in a single write, so lines never interleave mid-line.
void out_line(std::string_view line);  // standard output
void err_line(std::string_view line);  // standard error

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Pads `text` on the right with blanks to `width` characters, each code point counting as one
// (a Chinese character is one, unlike printf and fmt widths, which count bytes or columns).
std::string pad_chars(std::string_view text, size_t width);

// What a user reads for a system error: Chinese words for the errors people meet (a full disk, a
// read-only or pulled card, no permission, a read error, a name taken, a missing file), the system's
// own text for the rest, and always the number, "(os error N)", for the log and for whoever reads
// the problem log. A full disk or an exhausted quota says "空间不足", the words the desktop page
// looks for to offer a save location with more room. Engine and shell alike take their texts here.
std::string error_text(int err);
std::string error_text(const std::error_code& ec);

}  // namespace salvor
