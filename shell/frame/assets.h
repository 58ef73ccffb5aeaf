#pragma once
// The page's files, embedded into the program at build time (Brotli), and the rule that maps a request
// under lumivor://app/ to one of them. Every answer carries the page's content-security policy.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct AssetEntry {
    std::string_view key;  // "/index.html": the path inside ui/ with a leading "/"
    const unsigned char* data;
    size_t size;           // compressed
    size_t original_size;
};

struct FrontendAssets {
    std::span<const AssetEntry> entries;
};

// The files of ui/ as this program was built with them.
FrontendAssets embedded_ui();

// The page's own scripts and styles (inline styles too: icons use style attributes), pictures from the
// two schemes, reads only of the large answers waiting for it (answershelf.h), nothing from the network,
// no plugins, no frames, no forms.
inline constexpr const char* kPageContentPolicy =
    "default-src 'none'; script-src lumivor://app; style-src lumivor://app 'unsafe-inline'; "
    "img-src lumivor://app lumivor-asset:; media-src lumivor-asset:; font-src lumivor://app; "
    "connect-src lumivor://app/answer/; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

inline constexpr const char* kAppOrigin = "lumivor://app";

// The decompressed contents of one entry; nothing when the key is unknown or the data is broken.
std::optional<std::string> unpack(const FrontendAssets& assets, std::string_view key);

struct PageFile {
    std::string key;
    std::string body;
    std::string content_type;
};

// Serves a request URI of the application scheme: query and fragment ignored, one trailing "/"
// dropped, "" means index.html; then the path, path.html, path/index.html, index.html, first hit wins.
// Nothing only for an address outside lumivor://app or when not even index.html is embedded.
std::optional<PageFile> page_file(const FrontendAssets& assets, std::string_view uri);

// "%41" -> "A"; a broken escape stays as written. Empty when the text decodes to a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace shell
