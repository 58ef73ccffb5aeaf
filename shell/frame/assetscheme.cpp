/*
 * Opens a picture or video for the page from an asset address. open_asset() decodes the path,
 * requires a known media extension and an allowed root, then opens the file relative to that root.
 * The caller receives an open descriptor with the size and type, or nothing if a step fails.
 */
#include "shell/frame/assetscheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.h"
#include "platform/exportfs.h"
#include "shell/frame/assets.h"

namespace shell {
namespace {

// The page decodes a picture whole, and the window hands it over on its own thread a piece at a time:
// a carved "picture" of many gigabytes froze both for minutes. No camera or phone makes one this large.
constexpr uint64_t kMaxPictureBytes = 128ull << 20;

}  // namespace

std::optional<std::string> media_type_of(std::string_view path) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},       {"jpe", "image/jpeg"},      {"png", "image/png"},
        {"gif", "image/gif"},     {"webp", "image/webp"},       {"bmp", "image/bmp"},       {"tif", "image/tiff"},
        {"tiff", "image/tiff"},   {"heic", "image/heic"},       {"heif", "image/heif"},     {"avif", "image/avif"},
        {"mp4", "video/mp4"},     {"m4v", "video/mp4"},         {"mov", "video/quicktime"}, {"webm", "video/webm"},
        {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}, {"3gp", "video/3gpp"},     {"mts", "video/mp2t"},
        {"m2ts", "video/mp2t"},   {"mpg", "video/mpeg"},        {"mpeg", "video/mpeg"},     {"wmv", "video/x-ms-wmv"},
    };
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/work.jpg/file" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    // Lower-cased because the table is: "IMG_1.JPG" matches "jpg".
    const std::string ext = lumivor::ascii_lower(path.substr(dot + 1));
    for (const auto& t : kTypes) {
        if (t.ext == ext) return std::string(t.type);
    }
    return std::nullopt;
}

std::optional<AssetFile> open_asset(const AssetRoots& roots, std::string_view uri) {
    std::string_view prefix = kAssetPrefix;
    if (!uri.starts_with(prefix)) return std::nullopt;
    uri.remove_prefix(prefix.size());
    auto path = percent_decode(uri.substr(0, uri.find_first_of("?#")));
    if (!path || !path->starts_with('/')) return std::nullopt;
    auto type = media_type_of(*path);
    if (!type) return std::nullopt;
    auto place = roots.place_of(*path);
    if (!place) return std::nullopt;
    // O_PATH gives a handle that only serves as the starting point for the open below; it needs no
    // read permission on the folder.
    platform::Fd root(::open(place->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return std::nullopt;
    AssetFile file;
    if (platform::open_regular_beneath(root.get(), place->rel, file.fd) != 0) return std::nullopt;
    struct stat st {};
    // Asked of the open descriptor, not the path, so the size belongs to the very file handed out
    // even if the name is replaced meanwhile.
    if (::fstat(file.fd.get(), &st) != 0) return std::nullopt;
    file.size = static_cast<uint64_t>(st.st_size);
    // Exactly 134217728 bytes still passes; videos have no limit here.
    if (type->starts_with("image/") && file.size > kMaxPictureBytes) return std::nullopt;
    file.content_type = std::move(*type);
    return file;
}

}  // namespace shell
