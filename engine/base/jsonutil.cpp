#include "engine/base/jsonutil.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>

namespace salvor {

std::string json_escape(std::string_view text) {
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

namespace {

std::optional<uint32_t> parse_hex4(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

}  // namespace

std::optional<std::string> json_parse(std::string_view doc, std::string_view key) {
    const std::string needle = fmt::format("\"{}\"", key);
    size_t at = doc.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    size_t colon = doc.find(':', at + needle.size());
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = doc.substr(colon + 1);
    rest = trim_start_unicode(rest);
    if (rest.starts_with("null")) return std::nullopt;
    if (rest.starts_with('"')) {
        std::string out;
        size_t i = 1;
        while (i < rest.size()) {
            char c = rest[i++];
            if (c == '"') break;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= rest.size()) break;
            char e = rest[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::string_view digits = rest.substr(i, 4);
                i += digits.size();
                if (auto cp = parse_hex4(digits); cp && *cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF))
                    append_utf8(out, *cp);
                break;
            }
            default: out += e;  // quote, backslash and anything else stand for themselves
            }
        }
        return out;
    }
    size_t end = rest.find_first_of("\n,}");
    return std::string(trim_unicode(rest.substr(0, end)));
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

std::optional<uint64_t> json_get(std::string_view doc, std::string_view key) {
    auto raw = json_parse(doc, key);
    if (!raw) return std::nullopt;
    return parse_decimal(*raw, true);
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

std::string error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return error_text(ec.value());
    return ec.message();
}

}  // namespace salvor
