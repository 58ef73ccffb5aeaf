#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/fd.h"

namespace platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {EIO, std::generic_category()};
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

long own_process_id() { return static_cast<long>(::getpid()); }

std::error_code give_to(int fd, const std::optional<FileOwner>& owner) {
    if (!owner) return {};
    if (::fchown(fd, owner->uid, owner->gid) != 0) return last_error();
    return {};
}

std::error_code replace_file(const std::string& dir, const std::string& temp_name,
                             const std::string& target_name, std::string_view bytes,
                             const std::optional<FileOwner>& owner) {
    // Everything happens relative to one folder handle, so the temporary file and the target are in the
    // same folder even if the folder's path is swapped underneath us.
    Fd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return last_error();

    Fd file(::openat(folder.get(), temp_name.c_str(), kCreateFlags, 0666));
    if (!file.valid() && errno == EEXIST) {
        // Process ids are reused, so a dead engine may have left a temporary file of this very name;
        // unlinkat removes a link itself, never what it points to.
        if (::unlinkat(folder.get(), temp_name.c_str(), 0) == 0)
            file.reset(::openat(folder.get(), temp_name.c_str(), kCreateFlags, 0666));
        else
            errno = EEXIST;
    }
    if (!file.valid()) return last_error();

    auto discard = [&](std::error_code ec) {
        file.reset();
        ::unlinkat(folder.get(), temp_name.c_str(), 0);
        return ec;
    };
    if (auto ec = write_all(file.get(), bytes)) return discard(ec);
    if (auto ec = give_to(file.get(), owner)) return discard(ec);
    if (::fsync(file.get()) != 0) return discard(last_error());
    if (::close(file.release()) != 0) return discard(last_error());

    int rc = target_name.empty()
                 ? ::renameat(folder.get(), temp_name.c_str(), AT_FDCWD, dir.c_str())
                 : ::renameat(folder.get(), temp_name.c_str(), folder.get(), target_name.c_str());
    if (rc != 0) return discard(last_error());
    // The new content is complete and in place; a file system that cannot flush a folder (EINVAL)
    // only loses the durability of the name, not its consistency.
    ::fsync(folder.get());
    return {};
}

EntryInfo entry_info(const std::string& path) {
    EntryInfo info;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return info;
    info.exists = true;
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    info.symlink = S_ISLNK(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    info.links = static_cast<uint64_t>(st.st_nlink);
    return info;
}

int create_fresh_file(const std::string& path, std::error_code& ec) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ec = last_error();
        return -1;
    }
    int fd = ::open(path.c_str(), kCreateFlags, 0666);
    if (fd < 0) ec = last_error();
    return fd;
}

int open_own_file_append(const std::string& path, std::error_code& ec) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), (kCreateFlags & ~O_WRONLY) | O_RDWR | O_APPEND, 0666);
        if (fd < 0) ec = last_error();
        return fd;
    }
    if (fd < 0) {
        ec = last_error();
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ec = std::error_code(EINVAL, std::generic_category());
        ::close(fd);
        return -1;
    }
    // The non-blocking flag only kept a planted FIFO from stalling the open.
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

std::error_code extend_zeroed(int fd, uint64_t offset, uint64_t length, const char* zeros) {
    if (length == 0) return {};
    if (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS) return last_error();
    // No preallocation here (FAT on older kernels, some network file systems): real zero bytes.
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, zeros + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {ENOSPC, std::generic_category()};
        done += static_cast<uint64_t>(n);
    }
    return {};
}

std::error_code close_file(int fd, bool flush) {
    std::error_code ec;
    if (flush && ::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
}

std::error_code shorten_own_file(const std::string& path, uint64_t amount, uint64_t& old_size,
                                 uint64_t& new_size) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return last_error();
    // Only a plain file that has no other name: a planted link to someone else's file is never cut.
    if (!S_ISREG(before.st_mode) || before.st_nlink != 1) return {EPERM, std::generic_category()};
    Fd file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return last_error();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    if (st.st_dev != before.st_dev || st.st_ino != before.st_ino || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return {EPERM, std::generic_category()};
    old_size = static_cast<uint64_t>(st.st_size);
    new_size = amount < old_size ? old_size - amount : 0;
    if (::ftruncate(file.get(), static_cast<off_t>(new_size)) != 0) return last_error();
    return {};
}

std::error_code read_own_file(const std::string& path, uint64_t max_bytes, std::string& out) {
    out.clear();
    // O_NONBLOCK: a FIFO planted under the file's name must not hang the reader.
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return last_error();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return {EISDIR, std::generic_category()};
    if (!S_ISREG(st.st_mode)) return {EINVAL, std::generic_category()};
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return {EFBIG, std::generic_category()};
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        // The file may grow while we read it.
        if (out.size() + static_cast<uint64_t>(n) > max_bytes) return {EFBIG, std::generic_category()};
        out.append(buf, static_cast<size_t>(n));
    }
    return {};
}

std::error_code read_file_head(const std::string& path, uint64_t max_bytes, std::string& out) {
    out.clear();
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return last_error();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return {EISDIR, std::generic_category()};
    if (!S_ISREG(st.st_mode)) return {EINVAL, std::generic_category()};
    char buf[65536];
    while (out.size() < max_bytes) {
        const size_t want = std::min<uint64_t>(sizeof buf, max_bytes - out.size());
        ssize_t n = ::read(file.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return {};
}

std::error_code make_dir_exclusive(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return last_error();
    return {};
}

std::optional<uint64_t> filesystem_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_dev);
}

std::optional<uint64_t> block_device_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_rdev);
}

std::error_code private_folder(const std::string& name, std::string& path) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* tmp = std::getenv("TMPDIR");
    std::string base = runtime && *runtime == '/' ? runtime : (tmp && *tmp == '/' ? tmp : "/tmp");
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string dir = base + "/" + name + "-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return last_error();
    // Somebody else's folder, or one others may write into, could hold a planted link by the time a
    // file is created in it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return {EACCES, std::generic_category()};
    path = dir;
    return {};
}

std::error_code create_exclusive_file(const std::string& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), kCreateFlags, 0600));
    if (!fd.valid()) return last_error();
    if (auto ec = write_all(fd.get(), bytes)) return ec;
    if (::close(fd.release()) != 0) return last_error();
    return {};
}

std::error_code read_file_from(const std::string& path, uint64_t offset, size_t max_bytes, FileSlice& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return {EINVAL, std::generic_category()};
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    out.size = uint64_t(st.st_size);
    out.bytes.clear();
    if (out.size <= offset) return {};
    const uint64_t want = std::min<uint64_t>(out.size - offset, max_bytes);
    out.bytes.resize(size_t(want));
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd.get(), out.bytes.data() + got, size_t(want) - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) break;
        got += size_t(n);
    }
    out.bytes.resize(got);
    return {};
}

}  // namespace platform
