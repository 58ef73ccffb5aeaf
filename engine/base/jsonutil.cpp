#include "engine/base/jsonutil.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

#include "base/decimal.h"
#include "base/utf8.h"

namespace salvor {

std::string json_escape(std::string_view text) {
    // What the engine copies from a file or a name into its own JSON stays readable JSON.
    if (!lumivor::valid_utf8(text)) return json_escape(lumivor::utf8_lossy(text));
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
    return out;
}

std::string json_str_or_null(const std::optional<std::string>& text) {
    return text ? fmt::format("\"{}\"", json_escape(*text)) : "null";
}

// ---- Reading JSON back ----

namespace {

constexpr std::string_view kKindNames[] = {" null", " true 或 false", "数", "文字", "对象", "数组"};

std::string_view kind_name(JsonValue::Kind k) { return kKindNames[static_cast<size_t>(k)]; }

// The exact value of a number written with a fraction or an exponent, when it is a whole number of
// 64 bits: 2048.0 and 2.048e3 are 2048, 2048.5 and 1e20 are none.
std::optional<uint64_t> whole_of_lexeme(std::string_view s) {
    bool negative = false;
    if (s.starts_with('-')) {
        negative = true;
        s.remove_prefix(1);
    }
    std::string digits;
    int64_t exponent = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) digits += s[i];
    if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            digits += s[i];
            --exponent;
        }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool down = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) down = s[i++] == '-';
        int64_t e = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) e = std::min<int64_t>(e * 10 + (s[i] - '0'), 1000000000);
        exponent += down ? -e : e;
    }
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;  // zero, however written (-0.0 too)
    if (negative) return std::nullopt;
    digits.erase(0, first);
    while (exponent < 0 && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < 0 || static_cast<int64_t>(digits.size()) + exponent > 20) return std::nullopt;
    digits.append(static_cast<size_t>(exponent), '0');
    return lumivor::parse_decimal(digits, false);
}

// The members kept of an object that is a member of the document: a header states a few things there,
// and a document must not make its reader hold a member for every few bytes of it.
constexpr size_t kKeptObjectMembers = 64;
// The members of a streamed document's own object: it is streamed because it is large, and what makes
// it large is its list, never its header, which no writer of such a document gives more than a few.
constexpr size_t kStreamedDocumentMembers = 256;
// The members of one object of a streamed list: an entry of the index has 24, a file of the preview
// report 17. The list is what may be long, never one item of it; an item that is no object the engine
// wrote is refused before it costs more than this.
constexpr size_t kListItemMembers = 64;
// What a streamed document's own members may hold, their keys and texts together, and so may each item
// of its list: a header names a few paths, an item is written on one line. A member counts for what
// holding it costs besides its texts.
constexpr size_t kKeptBytes = 1 << 20;
constexpr size_t kMemberCost = sizeof(JsonValue) + sizeof(std::string) + 32;
// Containers within containers: the engine's documents go three deep. The parser keeps a mark for each
// one open, so a document of nothing but brackets must not open as many as it has bytes.
constexpr size_t kMaxDepth = 32;

// nlohmann's parser, told what happens in the document; keeps the top-level members, and the members
// of each object of the list member, which it hands on one at a time.
class MemberCollector {
public:
    MemberCollector(std::string_view what, uint64_t line, std::string_view list_key, const JsonItemFn* each,
                    std::function<uint64_t(size_t)> line_at)
        : what_(what), list_key_(list_key), each_(each), line_at_(std::move(line_at)), top_(std::string(what), line) {}

    bool null() { return value(JsonValue{}); }
    bool boolean(bool b) {
        JsonValue v;
        v.kind = JsonValue::Kind::Bool;
        v.flag = b;
        return value(std::move(v));
    }
    bool number_integer(int64_t n) {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        if (n >= 0) v.whole = static_cast<uint64_t>(n);
        v.real = static_cast<double>(n);
        return value(std::move(v));
    }
    bool number_unsigned(uint64_t n) {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.whole = n;
        v.real = static_cast<double>(n);
        return value(std::move(v));
    }
    bool number_float(double d, const std::string& lexeme) {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.whole = whole_of_lexeme(lexeme);
        v.real = d;
        return value(std::move(v));
    }
    bool string(std::string& s) {
        if (s.find('\0') != std::string::npos) return nul();
        JsonValue v;
        v.kind = JsonValue::Kind::Text;
        v.text = std::move(s);
        return value(std::move(v));
    }
    bool binary(nlohmann::json::binary_t&) { return fault(fmt::format("{} 不是有效的 JSON", top_.where())); }
    bool key(std::string& k) {
        if (k.find('\0') != std::string::npos) return nul();
        if (depth_ == 1) key_ = std::move(k);
        else if (depth_ == 2 && object_) object_key_ = std::move(k);
        else if (depth_ == 3 && item_) item_key_ = std::move(k);
        return true;
    }
    bool start_object(size_t) { return open(JsonValue::Kind::Object); }
    bool start_array(size_t) { return open(JsonValue::Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (error_.empty()) error_ = fmt::format("{} 第 {} 行不是有效的 JSON", what_, line_at_(position));
        return false;
    }

    const std::string& error() const { return error_; }
    JsonMembers& members() { return top_; }

private:
    bool fault(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }
    // Counts a member about to be kept against `bytes` of the streamed document's budget.
    bool within_budget(size_t& bytes, const JsonMembers& in, const std::string& key, const JsonValue& v) {
        if (list_key_.empty()) return true;
        bytes += key.size() + v.text.size() + kMemberCost;
        if (bytes <= kKeptBytes) return true;
        return fault(fmt::format("{}：内容超过 {} KB，不是本程序写的", in.where(), kKeptBytes / 1024));
    }
    bool nul() { return fault(fmt::format("{} 里有 NUL 字节，不是本程序写的", top_.where())); }
    bool not_an_object() { return fault(fmt::format("{} 不是一个 JSON 对象", top_.where())); }
    bool not_an_item() {
        return fault(fmt::format("{} 第 {} 行：\"{}\" 里的每一项都应是对象", what_, line_at_(0), list_key_));
    }
    bool twice(const JsonMembers& in, const std::string& key) {
        return fault(fmt::format("{}：\"{}\" 出现了不止一次", in.where(), key));
    }

    // A value where the document has one: a member of the top-level object, of an object that is one of
    // its members, or of a list item is kept.
    bool value(JsonValue v) {
        if (depth_ == 0) return not_an_object();
        if (depth_ == 1) {
            if (!list_key_.empty() && ++top_members_ > kStreamedDocumentMembers)
                return fault(fmt::format("{} 的成员超过 {} 个，不是本程序写的", top_.where(), kStreamedDocumentMembers));
            if (!within_budget(top_bytes_, top_, key_, v)) return false;
            return top_.add(key_, std::move(v)) || twice(top_, key_);
        }
        if (depth_ == 2 && object_) {
            if (++object_members_ > kKeptObjectMembers) return true;
            if (!within_budget(top_bytes_, top_, object_key_, v)) return false;
            return object_->add(object_key_, std::move(v)) || twice(*object_, object_key_);
        }
        if (depth_ == 2 && in_list_) return not_an_item();
        if (depth_ == 3 && item_) {
            if (++item_members_ > kListItemMembers)
                return fault(fmt::format("{}：\"{}\" 里的一项有超过 {} 个成员，不是本程序写的", item_->where(), list_key_,
                                         kListItemMembers));
            if (!within_budget(item_bytes_, *item_, item_key_, v)) return false;
            return item_->add(item_key_, std::move(v)) || twice(*item_, item_key_);
        }
        return true;
    }

    bool open(JsonValue::Kind kind) {
        if (depth_ == 0 && kind != JsonValue::Kind::Object) return not_an_object();
        if (depth_ >= kMaxDepth) {
            const std::string here = list_key_.empty() ? top_.where() : fmt::format("{} 第 {} 行", what_, line_at_(0));
            return fault(fmt::format("{}：嵌套超过 {} 层，不是本程序写的", here, kMaxDepth));
        }
        if (depth_ == 1 || (depth_ == 2 && object_) || (depth_ == 3 && item_)) {
            JsonValue v;
            v.kind = kind;
            if (depth_ == 1 && kind == JsonValue::Kind::Object) v.members = std::make_shared<JsonMembers>(top_.where());
            std::shared_ptr<JsonMembers> members = v.members;
            if (!value(std::move(v))) return false;
            if (depth_ == 1) {
                object_ = std::move(members);
                object_members_ = 0;
            }
            if (depth_ == 1 && kind == JsonValue::Kind::Array && !list_key_.empty() && key_ == list_key_) in_list_ = true;
        } else if (depth_ == 2 && in_list_) {
            if (kind != JsonValue::Kind::Object) return not_an_item();
            item_.emplace(std::string(what_), line_at_(0));
            item_members_ = 0;
            item_bytes_ = 0;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ == 2 && item_) {
            std::string stop = (*each_)(*item_, top_);
            item_.reset();
            if (!stop.empty()) return fault(std::move(stop));
        } else if (depth_ == 1) {
            in_list_ = false;
            object_.reset();
        }
        return true;
    }

    std::string_view what_, list_key_;
    const JsonItemFn* each_;
    std::function<uint64_t(size_t)> line_at_;
    JsonMembers top_;
    size_t depth_ = 0;  // containers open
    std::string key_, object_key_, item_key_;
    std::shared_ptr<JsonMembers> object_;  // the member object being read
    size_t object_members_ = 0;             // its members so far
    size_t top_members_ = 0;                // the document's own members so far
    size_t top_bytes_ = 0;                  // what the document's members and their objects' hold
    size_t item_members_ = 0, item_bytes_ = 0;  // the same of the list item being read
    bool in_list_ = false;
    std::optional<JsonMembers> item_;
    std::string error_;
};

// Feeds nlohmann's parser from a JsonLineSource, one character at a time, a line feed after each
// line; a NUL byte ends the input there (nlohmann would take it for the end of the document).
class LineInput {
public:
    explicit LineInput(const JsonLineSource& next) : next_(next) {}
    bool at_end() {
        while (!ended_ && at_ > line_.size()) {
            const auto line = next_();
            if (!line) {
                ended_ = true;
                break;
            }
            line_ = *line;
            at_ = 0;
            ++number_;
            if (line_.find('\0') != std::string_view::npos) nul_ = ended_ = true;
        }
        return ended_;
    }
    char get() const { return at_ < line_.size() ? line_[at_] : '\n'; }
    void advance() { ++at_; }
    uint64_t line() const { return number_; }
    bool saw_nul() const { return nul_; }

    struct Iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;
        LineInput* in = nullptr;  // none: the end
        char operator*() const { return in->get(); }
        Iterator& operator++() {
            in->advance();
            return *this;
        }
        bool operator==(const Iterator& o) const { return (!in || in->at_end()) == (!o.in || o.in->at_end()); }
        bool operator!=(const Iterator& o) const { return !(*this == o); }
    };

private:
    const JsonLineSource& next_;
    std::string_view line_;
    size_t at_ = 1;  // past the (empty) line before the first
    uint64_t number_ = 0;
    bool ended_ = false, nul_ = false;
};

}  // namespace

std::string JsonMembers::where() const { return line_ ? fmt::format("{} 第 {} 行", what_, line_) : what_; }

bool JsonMembers::add(std::string key, JsonValue value) {
    // Objects of the engine's have a few dozen members, looked through in order; a larger one (no
    // document of ours) gets a table, so that a file of a million keys is not read in quadratic time.
    constexpr size_t kLookThrough = 32;
    if (find(key)) return false;
    if (members_.size() == kLookThrough)
        for (size_t i = 0; i < members_.size(); ++i) by_key_.emplace(members_[i].first, i);
    if (members_.size() >= kLookThrough) by_key_.emplace(key, members_.size());
    members_.emplace_back(std::move(key), std::move(value));
    return true;
}

const JsonValue* JsonMembers::find(std::string_view key) const {
    if (!by_key_.empty()) {
        const auto it = by_key_.find(std::string(key));
        return it == by_key_.end() ? nullptr : &members_[it->second].second;
    }
    for (const auto& [k, v] : members_)
        if (k == key) return &v;
    return nullptr;
}

const JsonValue* JsonMembers::lookup(std::string_view key, JsonValue::Kind want, std::string_view wanted) {
    const JsonValue* v = find(key);
    if (!v || v->kind == JsonValue::Kind::Null) return nullptr;
    if (v->kind == want) return v;
    if (fault_.empty()) fault_ = fmt::format("{}：\"{}\" 应是{}，却是{}", where(), key, wanted, kind_name(v->kind));
    return nullptr;
}

std::optional<std::string> JsonMembers::text(std::string_view key) {
    const JsonValue* v = lookup(key, JsonValue::Kind::Text, "文字");
    if (!v) return std::nullopt;
    return v->text;
}

std::optional<uint64_t> JsonMembers::number(std::string_view key, uint64_t max) {
    const JsonValue* v = lookup(key, JsonValue::Kind::Number, "整数");
    if (!v) return std::nullopt;
    if (v->whole && *v->whole <= max) return v->whole;
    if (fault_.empty()) fault_ = fmt::format("{}：\"{}\" 应是 0 到 {} 之间的整数", where(), key, max);
    return std::nullopt;
}

std::optional<double> JsonMembers::real(std::string_view key) {
    const JsonValue* v = lookup(key, JsonValue::Kind::Number, "数");
    if (!v) return std::nullopt;
    return v->real;
}

std::optional<bool> JsonMembers::flag(std::string_view key) {
    const JsonValue* v = lookup(key, JsonValue::Kind::Bool, " true 或 false");
    if (!v) return std::nullopt;
    return v->flag;
}

lumivor::Result<JsonMembers> read_json_object(std::string_view text, std::string_view what, uint64_t line) {
    if (text.find('\0') != std::string_view::npos)
        return lumivor::fail(fmt::format("{} 里有 NUL 字节，不是本程序写的", JsonMembers(std::string(what), line).where()));
    MemberCollector collect(what, line, {}, nullptr, [text, line](size_t position) {
        if (line != 0) return line;
        const std::string_view before = text.substr(0, std::min(position, text.size()));
        return static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    });
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &collect)) return lumivor::fail(collect.error());
    return std::move(collect.members());
}

lumivor::Result<JsonMembers> read_json_stream(const JsonLineSource& lines, std::string_view what, std::string_view list_key,
                                              const JsonItemFn& each) {
    LineInput input(lines);
    MemberCollector collect(what, 0, list_key, &each, [&input](size_t) { return input.line(); });
    const bool parsed = nlohmann::json::sax_parse(LineInput::Iterator{&input}, LineInput::Iterator{}, &collect);
    if (input.saw_nul()) return lumivor::fail(fmt::format("{} 里有 NUL 字节，不是本程序写的", what));
    if (!parsed) return lumivor::fail(collect.error());
    return std::move(collect.members());
}

JsonLineSource lines_of_text(std::string_view text) {
    return [text, at = size_t(0)]() mutable -> std::optional<std::string_view> {
        if (at >= text.size()) return std::nullopt;
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        return line;
    };
}

}  // namespace salvor
