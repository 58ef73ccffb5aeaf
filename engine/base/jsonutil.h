#pragma once
// The engine writes its JSON by hand from fixed templates, and reads its files back with a full JSON
// parser, as the hostile input they are once they lie in a folder somebody else may write into.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace salvor {

// Escapes quote, backslash and control characters; everything else (DEL, non-ASCII) is copied, except
// bytes that are no UTF-8, which become U+FFFD as utf8_lossy makes them.
std::string json_escape(std::string_view text);

// A quoted, escaped string, or the bare word null when absent.
std::string json_str_or_null(const std::optional<std::string>& text);

// ---- Reading JSON back ----
//
// A reader takes the top-level members of an object (a whole document, or one JSON line) from a real
// parser, never by searching the text: a key written inside a value or a nested object is no member.
// What no document of the engine's holds is refused with a message naming the file: text that is not
// JSON, a NUL byte (also written as an escape), a key twice in one object, containers nested more than
// 32 deep. A member the reader asks for as the wrong kind of value, or a number out of its range, is a
// fault the reader reports the same way; a missing or null member is simply absent and keeps the
// reader's default.

class JsonMembers;

// One member's value as the readers look at it. Of a nested object only its own members are kept (its
// first 64), and only where it is a member of the document's object; the insides of arrays and deeper
// objects are not.
struct JsonValue {
    enum class Kind { Null, Bool, Number, Text, Object, Array };
    Kind kind = Kind::Null;
    bool flag = false;
    std::string text;
    std::optional<uint64_t> whole;  // a number's exact value when it is a whole number of 64 bits
    double real = 0;                // a number's value
    std::shared_ptr<JsonMembers> members;  // an object's members, where they are kept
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
lumivor::Result<JsonMembers> read_json_object(std::string_view text, std::string_view what, uint64_t line = 0);

// Hands out a document a line at a time, without line ends; nothing once it has ended.
using JsonLineSource = std::function<std::optional<std::string_view>()>;

// What a reader does with one object of the list, given the document's members read before it: an
// empty text to go on, else why to stop.
using JsonItemFn = std::function<std::string(JsonMembers& item, JsonMembers& before)>;

// The members of a JSON object document read from `lines` in constant memory, however long its
// member `list_key` (an array of objects) is: each object of that array is handed to `each` as soon as
// it is read and not kept, and the other members are returned. What is held at any time is bounded,
// whatever the document: the document's own members (at most 256) and those of an item (at most 64)
// may hold 1 MB each; a document or an item past either is refused, as no writer of the engine's makes
// one. An error of `each` ends the reading.
// When the source stops early (a read error, a line too long), the caller reports that instead.
lumivor::Result<JsonMembers> read_json_stream(const JsonLineSource& lines, std::string_view what, std::string_view list_key,
                                              const JsonItemFn& each);

// The lines of `text` as a JsonLineSource (the text must outlive it).
JsonLineSource lines_of_text(std::string_view text);

}  // namespace salvor
