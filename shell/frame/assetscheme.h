#pragma once
// Local pictures for the page, under lumivor-asset://localhost/<the whole path, percent-encoded>. Only
// a regular picture or video file inside a folder the shell works in is served; it is opened without
// following any link below that folder and without blocking, so a FIFO cannot hang the request. A
// picture past 128 MiB is not served: the page would try to decode all of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "shell/frame/appstate.h"

namespace shell {

inline constexpr const char* kAssetPrefix = "lumivor-asset://localhost/";

// The content type of a picture or video by its name; nothing for every other kind of file.
std::optional<std::string> media_type_of(std::string_view path);

struct AssetFile {
    platform::Fd fd;
    uint64_t size = 0;
    std::string content_type;
};

// The file a request URI names, opened, or nothing when it must not be served.
std::optional<AssetFile> open_asset(const AssetRoots& roots, std::string_view uri);

}  // namespace shell
