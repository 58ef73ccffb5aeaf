#include "shell/frame/assetscheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/base/jsonutil.h"
#include "platform/asuser.h"
#include "platform/elevation.h"
#include "platform/exportfs.h"
#include "shell/frame/assets.h"

namespace shell {
namespace {

// The page decodes a picture whole, and the window hands it over on its own thread a piece at a time:
// a carved "picture" of many gigabytes froze both for minutes. No camera or phone makes one this large.
constexpr uint64_t kMaxPictureBytes = 128ull << 20;

// Whether `name` in the open folder `dir` of `user` is a folder of root's closed to everyone else (not a
// link): a session folder root made for its scan. She cannot move a folder of root's into hers.
bool is_roots_closed_folder_in(const platform::FileOwner& user, int dir, const std::string& name) {
    struct stat parent {}, entry {};
    if (::fstat(dir, &parent) != 0 || parent.st_uid != user.uid) return false;
    if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(entry.st_mode) && entry.st_uid == 0 && (entry.st_mode & 077) == 0;
}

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
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    const std::string ext = salvor::ascii_lower(path.substr(dot + 1));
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
    // Elevated, a place is a folder of the user's, and reading in it is hers: the place is found with
    // her rights, so one swapped for a link leads nowhere she could not go, and so is every step below
    // it, so a hard link she made to root's file stays closed. Only a session folder root keeps closed
    // while its scan runs is read with root's rights from there on, and of it only root's single-linked
    // files and hers.
    const std::optional<platform::FileOwner> user = platform::invoking_user();
    platform::Fd root;
    {
        platform::ActingAsUser as_user(user);
        root.reset(::open(place->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!root.valid()) return std::nullopt;
    bool as_root = !user;
    auto step = [&](int dir, const std::string& name, int flags) {
        if (!as_root) {
            platform::ActingAsUser as_user(user);
            const int fd = ::openat(dir, name.c_str(), flags);
            if (fd >= 0 || errno != EACCES || !(flags & O_DIRECTORY) || !is_roots_closed_folder_in(*user, dir, name))
                return fd;
        }
        const int fd = ::openat(dir, name.c_str(), flags);
        if (fd < 0 || as_root) return fd;
        // What was opened must be the folder that was looked at, not one of hers put in its place.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
            ::close(fd);
            errno = EACCES;
            return -1;
        }
        as_root = true;
        return fd;
    };
    AssetFile file;
    if (platform::open_regular_beneath(root.get(), place->rel, file.fd, step) != 0) return std::nullopt;
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return std::nullopt;
    if (user && as_root && st.st_uid == 0 && st.st_nlink != 1) return std::nullopt;
    file.size = static_cast<uint64_t>(st.st_size);
    if (type->starts_with("image/") && file.size > kMaxPictureBytes) return std::nullopt;
    file.content_type = std::move(*type);
    return file;
}

}  // namespace shell
