#include "platform/blockdev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>

namespace platform {

int open_read_only(const std::string& path, Fd& out) {
    // O_NONBLOCK only for the open itself: a FIFO would otherwise wait for a writer forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    out = std::move(owned);
    return 0;
}

uint64_t device_length(int fd) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes != 0) return bytes;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    // Only a regular file's size is its content; a FIFO, terminal or character device has none.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint32_t accepted_sector_size(uint64_t reported) {
    return reported >= 512 && reported <= 65536 ? static_cast<uint32_t>(reported) : 512;
}

uint32_t device_sector_size(int fd) {
    int size = 0;
    if (::ioctl(fd, BLKSSZGET, &size) != 0 || size < 0) return 512;
    return accepted_sector_size(static_cast<uint64_t>(size));
}

void advise_sequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

namespace {
uint64_t saturating_product(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
}  // namespace

std::optional<VolumeSpace> volume_space(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    return VolumeSpace{saturating_product(vfs.f_blocks, vfs.f_frsize),
                       saturating_product(vfs.f_bavail, vfs.f_frsize)};
}

bool name_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> existing_ancestor(const std::string& path) {
    std::filesystem::path p(path);
    while (!p.empty()) {
        if (name_exists(p.string())) return p.string();
        std::filesystem::path parent = p.parent_path();
        if (parent == p) break;
        p = std::move(parent);
    }
    return std::nullopt;
}

std::optional<VolumeSpace> nearest_volume_space(const std::string& path) {
    const auto folder = existing_ancestor(path);
    return folder ? volume_space(*folder) : std::nullopt;
}

}  // namespace platform
