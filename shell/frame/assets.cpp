/*
 * Turns a request address into an embedded file: page_file() checks the origin, decodes the path
 * and tries several keys, unpack() decompresses the first that matches, and the key's ending gives
 * the content type.
 */
#include "shell/frame/assets.h"

#include <brotli/decode.h>

#include "base/decimal.h"

namespace shell {
namespace {

std::string content_type_of(std::string_view key) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},  {".js", "text/javascript"}, {".css", "text/css"},   {".json", "application/json"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},    {".jpg", "image/jpeg"}, {".woff2", "font/woff2"},
    };
    for (const auto& t : kTypes) {
        if (key.ends_with(t.ext)) return std::string(t.type);
    }
    return "application/octet-stream";
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the "%", so "%4" at the end is copied as it stands.
        // Decoding is a single pass: "%2541" becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            if (const auto byte = lumivor::parse_digits(text.substr(i + 1, 2), 255, 16)) {
                out.push_back(static_cast<char>(*byte));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

std::optional<std::string> unpack(const FrontendAssets& assets, std::string_view key) {
    for (const auto& e : assets.entries) {
        if (e.key != key) continue;
        std::string out(e.original_size, '\0');
        size_t size = out.size();
        // size goes in as the room in the buffer and comes back as the bytes written; output
        // shorter than the recorded size counts as broken too.
        if (BrotliDecoderDecompress(e.size, e.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            size != e.original_size)
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<PageFile> page_file(const FrontendAssets& assets, std::string_view uri) {
    std::string_view origin = kAppOrigin;
    if (!uri.starts_with(origin)) return std::nullopt;
    std::string_view rest = uri.substr(origin.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
    // Cut before decoding, so an escaped "%3F" stays part of the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto decoded = percent_decode(rest);
    std::string path = decoded.value_or("");
    if (path.ends_with('/')) path.pop_back();
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    // For "/about/" the keys are "/about", "/about.html", "/about/index.html" and "/index.html".
    // An entry that fails to unpack is passed over like an unknown key.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        const std::string key = "/" + candidate;
        if (auto body = unpack(assets, key)) return PageFile{key, std::move(*body), content_type_of(key)};
    }
    return std::nullopt;
}

}  // namespace shell
