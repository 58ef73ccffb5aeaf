#pragma once
// The engine writes its JSON by hand from fixed templates, and reads its files back with a full JSON
// parser, as the hostile input they are once they lie in a folder somebody else may write into; these
// helpers and the two text forms every console summary uses live here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/result.h"

namespace salvor {

// Escapes quote, backslash and control characters; everything else (DEL, non-ASCII) is copied, except
// bytes that are no UTF-8, which become U+FFFD as utf8_lossy makes them.
std::string json_escape(std::string_view text);

// A quoted, escaped string, or the bare word null when absent.
std::string json_str_or_null(const std::optional<std::string>& text);

// ASCII digits only (with one leading "+" when `allow_plus`), at least one, value at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, bool allow_plus, uint64_t max = UINT64_MAX);

// ---- Reading JSON back ----
//
// A reader takes the top-level members of an object (a whole document, or one JSON line) from a real
// parser, never by searching the text: a key written inside a value or a nested object is no member.
// What no document of the engine's holds is refused with a message naming the file: text that is not
// JSON, a NUL byte (also written as an escape), a key twice in one object. A member the reader asks
// for as the wrong kind of value, or a number out of its range, is a fault the reader reports the same
// way; a missing or null member is simply absent and keeps the reader's default.

// One member's value as the readers look at it; the insides of nested objects and arrays are not kept.
struct JsonValue {
    enum class Kind { Null, Bool, Number, Text, Object, Array };
    Kind kind = Kind::Null;
    bool flag = false;
    std::string text;
    std::optional<uint64_t> whole;  // a number's exact value when it is a whole number of 64 bits
    double real = 0;                // a number's value
};

class JsonMembers {
public:
    // `what` names the object in messages: its file, and `line` its line there (0: none).
    explicit JsonMembers(std::string what = {}, uint64_t line = 0) : what_(std::move(what)), line_(line) {}

    // Missing or null: nothing. Another kind of value, a number past `max` or not whole, notes a fault.
    std::optional<std::string> text(std::string_view key);
    std::optional<uint64_t> number(std::string_view key, uint64_t max = UINT64_MAX);
    std::optional<double> real(std::string_view key);
    std::optional<bool> flag(std::string_view key);
    const JsonValue* find(std::string_view key) const;

    // The first fault a lookup met, as a message naming the object; empty while there is none.
    const std::string& fault() const { return fault_; }
    // "{file}" or "{file} 第 {line} 行", as messages about the object begin.
    std::string where() const;

    // The reader's side: false (and nothing added) when the key is there already.
    bool add(std::string key, JsonValue value);

private:
    const JsonValue* lookup(std::string_view key, JsonValue::Kind want, std::string_view wanted);

    std::string what_;
    uint64_t line_ = 0;
    std::vector<std::pair<std::string, JsonValue>> members_;
    std::unordered_map<std::string, size_t> by_key_;  // once there are too many members to look through
    std::string fault_;
};

// The members of the JSON object `text` (`what`, its file, and `line`, its line there when not 0, name
// it in messages).
Result<JsonMembers> read_json_object(std::string_view text, std::string_view what, uint64_t line = 0);

// Hands out a document a line at a time, without line ends; nothing once it has ended.
using JsonLineSource = std::function<std::optional<std::string_view>()>;

// What a reader does with one object of the list, given the document's members read before it: an
// empty text to go on, else why to stop.
using JsonItemFn = std::function<std::string(JsonMembers& item, JsonMembers& before)>;

// The members of a JSON object document read from `lines` in constant memory, however long its
// member `list_key` (an array of objects) is: each object of that array is handed to `each` as soon as
// it is read and not kept, and the other members are returned. An error of `each` ends the reading.
// When the source stops early (a read error, a line too long), the caller reports that instead.
Result<JsonMembers> read_json_stream(const JsonLineSource& lines, std::string_view what, std::string_view list_key,
                                     const JsonItemFn& each);

// The lines of `text` as a JsonLineSource (the text must outlive it).
JsonLineSource lines_of_text(std::string_view text);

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

// error_text for a file read back from a folder someone else may write into, where the refusals of a
// careful open have their own words: a link (ELOOP), a FIFO, device or socket (EINVAL), a file too large
// for its kind (EFBIG).
std::string file_error_text(const std::error_code& ec);

}  // namespace salvor
