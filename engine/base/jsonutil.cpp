#include "engine/base/jsonutil.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace salvor {

std::string json_escape(std::string_view text) {
    // What the engine copies from a file or a name into its own JSON stays readable JSON.
    if (!valid_utf8(text)) return json_escape(utf8_lossy(text));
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

std::optional<uint64_t> parse_decimal(std::string_view s, bool allow_plus, uint64_t max) {
    if (allow_plus && s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (d > max || v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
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
    return parse_decimal(digits, false);
}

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
    bool nul() { return fault(fmt::format("{} 里有 NUL 字节，不是本程序写的", top_.where())); }
    bool not_an_object() { return fault(fmt::format("{} 不是一个 JSON 对象", top_.where())); }
    bool not_an_item() {
        return fault(fmt::format("{} 第 {} 行：\"{}\" 里的每一项都应是对象", what_, line_at_(0), list_key_));
    }
    bool twice(const JsonMembers& in, const std::string& key) {
        return fault(fmt::format("{}：\"{}\" 出现了不止一次", in.where(), key));
    }

    // A value where the document has one: a member of the top-level object or of a list item is kept.
    bool value(JsonValue v) {
        if (depth_ == 0) return not_an_object();
        if (depth_ == 1) return top_.add(key_, std::move(v)) || twice(top_, key_);
        if (depth_ == 2 && in_list_) return not_an_item();
        if (depth_ == 3 && item_) return item_->add(item_key_, std::move(v)) || twice(*item_, item_key_);
        return true;
    }

    bool open(JsonValue::Kind kind) {
        if (depth_ == 0 && kind != JsonValue::Kind::Object) return not_an_object();
        if (depth_ == 1 || (depth_ == 3 && item_)) {
            JsonValue v;
            v.kind = kind;
            if (!value(std::move(v))) return false;
            if (depth_ == 1 && kind == JsonValue::Kind::Array && !list_key_.empty() && key_ == list_key_) in_list_ = true;
        } else if (depth_ == 2 && in_list_) {
            if (kind != JsonValue::Kind::Object) return not_an_item();
            item_.emplace(std::string(what_), line_at_(0));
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
        }
        return true;
    }

    std::string_view what_, list_key_;
    const JsonItemFn* each_;
    std::function<uint64_t(size_t)> line_at_;
    JsonMembers top_;
    size_t depth_ = 0;  // containers open
    std::string key_, item_key_;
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

Result<JsonMembers> read_json_object(std::string_view text, std::string_view what, uint64_t line) {
    if (text.find('\0') != std::string_view::npos)
        return fail(fmt::format("{} 里有 NUL 字节，不是本程序写的", JsonMembers(std::string(what), line).where()));
    MemberCollector collect(what, line, {}, nullptr, [text, line](size_t position) {
        if (line != 0) return line;
        const std::string_view before = text.substr(0, std::min(position, text.size()));
        return static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    });
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &collect)) return fail(collect.error());
    return std::move(collect.members());
}

Result<JsonMembers> read_json_stream(const JsonLineSource& lines, std::string_view what, std::string_view list_key,
                                     const JsonItemFn& each) {
    LineInput input(lines);
    MemberCollector collect(what, 0, list_key, &each, [&input](size_t) { return input.line(); });
    const bool parsed = nlohmann::json::sax_parse(LineInput::Iterator{&input}, LineInput::Iterator{}, &collect);
    if (input.saw_nul()) return fail(fmt::format("{} 里有 NUL 字节，不是本程序写的", what));
    if (!parsed) return fail(collect.error());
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

std::string engine_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string fixed_decimal(double value, int decimals) {
    // glibc's printf rounds the exact binary value with the current (nearest-even) rounding mode.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string human_size(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1024.0;
    size_t u = 0;
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    return fixed_decimal(v, 1) + " " + units[u];
}

bool valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= text.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

std::string pad_chars(std::string_view text, size_t width) {
    size_t chars = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    size_t i = 0;
    const size_t n = in.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (this rules out overlong forms, surrogates
        // and values past U+10FFFF); a broken sequence is replaced by one U+FFFD per maximal prefix.
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const unsigned char cc = byte(i + k);
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (cc < l || cc > h) break;
        }
        if (k == len) {
            out.append(in.substr(i, len));
        } else {
            out += kReplacement;
        }
        i += k;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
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

std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

void out_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fputs(s.c_str(), stdout);
}

void err_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fputs(s.c_str(), stderr);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

size_t decode_utf8(const unsigned char* p, size_t n, char32_t& out, size_t& bad) {
    bad = 1;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    size_t width;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k < width; ++k) {
        if (k >= n) {
            bad = k;
            return 0;
        }
        const unsigned char b = p[k];
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return width;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// The last scalar of UTF-8 text ending at `end`, and where it starts (a broken byte counts as U+FFFD).
size_t last_scalar(std::string_view text, size_t end, char32_t& c) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t bad;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + start;
    if (decode_utf8(p, end - start, c, bad) != end - start) {
        c = 0xFFFD;  // a stray byte is no character, so never white space
        return end - 1;
    }
    return start;
}

}  // namespace

std::string_view trim_end_unicode(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        char32_t c;
        const size_t start = last_scalar(text, end, c);
        if (!is_unicode_space(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) { return trim_start_unicode(trim_end_unicode(text)); }

std::string_view trim_start_unicode(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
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

std::string error_text(int err) {
    struct Words {
        int err;
        std::string_view text;
    };
    static constexpr Words kWords[] = {
        {ENOSPC, "磁盘空间不足"},
        {EDQUOT, "磁盘配额已用完，空间不足"},
        {EROFS, "磁盘是只读的，不能写入"},
        {EACCES, "没有权限"},
        {EPERM, "没有权限"},
        {EIO, "读写出错，设备可能有坏块或已松动"},
        {EEXIST, "同名文件已存在"},
        {ENOENT, "找不到这个文件或文件夹"},
        {ENODEV, "设备已不在，可能已被拔出"},
        {ENXIO, "设备已不在，可能已被拔出"},
        {ENOTDIR, "路径中有一项不是文件夹"},
        {EISDIR, "这是一个文件夹"},
        {ENAMETOOLONG, "文件名太长"},
        {EMFILE, "打开的文件太多"},
        {EBUSY, "设备或文件正被占用"},
    };
    std::string text;
    for (const Words& w : kWords)
        if (w.err == err) text = w.text;
    if (text.empty()) text = std::error_code(err, std::generic_category()).message();
    return fmt::format("{} (os error {})", text, err);
}

std::string file_error_text(const std::error_code& ec) {
    std::string_view words;
    if (ec == std::errc::too_many_symbolic_link_levels) words = "这是一个链接，不会跟着它去读";
    else if (ec == std::errc::invalid_argument) words = "这不是普通文件（是 FIFO、设备或套接字）";
    else if (ec == std::errc::file_too_large) words = "文件太大，不是本程序写的";
    else return error_text(ec);
    return fmt::format("{} (os error {})", words, ec.value());
}

std::string error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return error_text(ec.value());
    return ec.message();
}

}  // namespace salvor
