#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/io.h"

namespace platform {

namespace {

int last_error() { return errno; }

}  // namespace

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// temp_name is created in `folder` exclusively, filled by `produce`, optionally flushed, and renamed onto
// target_dir/target_name; on failure the temporary file is removed.
int replace_in(int folder, const std::string& temp_name, const std::string& target_name, int target_dir,
                           const std::function<int(const PieceWriter&)>& produce, bool flush,
                           mode_t mode = 0666) {
    Fd file(::openat(folder, temp_name.c_str(), kCreateFlags, mode));
    if (!file.valid() && errno == EEXIST) {
        // Process ids are reused, so a dead engine may have left a temporary file of this very name;
        // unlinkat removes a link itself, never what it points to.
        if (::unlinkat(folder, temp_name.c_str(), 0) == 0)
            file.reset(::openat(folder, temp_name.c_str(), kCreateFlags, mode));
        else
            errno = EEXIST;
    }
    if (!file.valid()) return last_error();

    auto discard = [&](int err) {
        file.reset();
        ::unlinkat(folder, temp_name.c_str(), 0);
        return err;
    };
    if (int err = produce([&](std::string_view piece) { return write_fully(file.get(), piece); })) return discard(err);
    if (flush && ::fsync(file.get()) != 0) return discard(last_error());
    if (::close(file.release()) != 0) return discard(last_error());
    if (::renameat(folder, temp_name.c_str(), target_dir, target_name.c_str()) != 0) return discard(last_error());
    // The new content is complete and in place; a file system that cannot flush a folder (EINVAL)
    // only loses the durability of the name, not its consistency.
    if (flush) ::fsync(folder);
    return 0;
}

}  // namespace

long own_process_id() { return static_cast<long>(::getpid()); }

int replace_file(const std::string& dir, const std::string& temp_name,
                             const std::string& target_name, std::string_view bytes, mode_t mode) {
    return replace_file_by(
        dir, temp_name, target_name, [&](const PieceWriter& write) { return write(bytes); }, mode);
}

int replace_file_by(const std::string& dir, const std::string& temp_name, const std::string& target_name,
                                const std::function<int(const PieceWriter&)>& produce, mode_t mode) {
    // Everything happens relative to one folder handle, so the temporary file and the target are in the
    // same folder even if the folder's path is swapped underneath us.
    Fd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return last_error();
    // The folder itself cannot be replaced by a file; the rename says so in the system's words.
    if (target_name.empty()) return replace_in(folder.get(), temp_name, dir, AT_FDCWD, produce, true, mode);
    return replace_in(folder.get(), temp_name, target_name, folder.get(), produce, true, mode);
}

int replace_file_at(int folder_fd, const std::string& temp_name, const std::string& target_name,
                                std::string_view bytes, bool flush) {
    return replace_in(
        folder_fd, temp_name, target_name, folder_fd, [&](const PieceWriter& write) { return write(bytes); }, flush);
}

namespace {

// The folder `name` in `dir_fd`, never through a link there (ELOOP).
int open_real_folder(int dir_fd, const char* name, Fd& out) {
    Fd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
        out = std::move(fd);
        return 0;
    }
    // A link answers "not a folder" here; it is told apart, for a message that says what it is.
    const int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return err;
}

}  // namespace

int open_folder_beneath(int base_fd, std::string_view rel, bool create, Fd& out) {
    Fd current(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return errno;
    while (!rel.empty()) {
        const size_t slash = rel.find('/');
        const std::string name(rel.substr(0, slash));
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
        if (name.empty()) continue;
        if (name == "." || name == "..") return EINVAL;
        if (create && ::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
        Fd next;
        if (int err = open_real_folder(current.get(), name.c_str(), next)) return err;
        current = std::move(next);
    }
    out = std::move(current);
    return 0;
}

int open_own_folder(const std::string& path, Fd& out) { return open_real_folder(AT_FDCWD, path.c_str(), out); }

std::string held_path(int fd) {
    // By the process id, not /proc/self: the helpers the engine starts (a video frame is taken by one)
    // are handed such paths too.
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

namespace {

// Deeper than anything the engine makes in a folder it clears; below this nothing is looked at.
constexpr int kRemoveDepth = 16;

// Calls `each` with the name and attributes (not following links) of every entry of the folder.
int each_entry(int folder_fd, const std::function<void(const char* name, const struct stat& st)>& each) {
    // A listing of its own: readdir moves the position of the descriptor it is given.
    const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!listing) {
        const int err = errno;
        if (listing_fd >= 0) ::close(listing_fd);
        return err;
    }
    while (const dirent* e = ::readdir(listing)) {
        if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
        struct stat st {};
        if (::fstatat(folder_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) each(e->d_name, st);
    }
    ::closedir(listing);
    return 0;
}

// Everything in the open folder removed, folders depth first; links removed, never followed. 0 or the
// first errno.
int empty_folder(int folder_fd, int depth) {
    int first = 0;
    const int err = each_entry(folder_fd, [&](const char* name, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            int e = !sub.valid() ? errno : depth >= kRemoveDepth ? ENOTEMPTY : empty_folder(sub.get(), depth + 1);
            if (e == 0 && ::unlinkat(folder_fd, name, AT_REMOVEDIR) != 0) e = errno;
            if (first == 0) first = e;
        } else if (::unlinkat(folder_fd, name, 0) != 0 && first == 0) {
            first = errno;
        }
    });
    return first != 0 ? first : err;
}

}  // namespace

int remove_folder_beneath(int base_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(base_fd, name.c_str(), 0) == 0 ? 0 : errno;
    Fd folder(::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return errno;
    if (int err = empty_folder(folder.get(), 0)) return err;
    return ::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

namespace {

// A folder of the walk below: which it is, and the folders in it still to walk.
struct WalkedFolder {
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> folders;
    size_t next = 0;
};

// Settles the entries of the open folder and lists the folders in it; errors noted in `out`.
WalkedFolder settle_entries(int folder_fd, gid_t stray, gid_t hers, SettledGroup& out) {
    auto note = [&](int err) {
        if (out.error == 0) out.error = err;
        ++out.left;
    };
    WalkedFolder folder;
    struct stat self {};
    if (::fstat(folder_fd, &self) != 0) {
        note(errno);
        return folder;
    }
    folder.dev = self.st_dev;
    folder.ino = self.st_ino;
    const int err = each_entry(folder_fd, [&](const char* name, const struct stat& st) {
        const bool strayed = st.st_gid == stray;
        if (strayed && ::fchownat(folder_fd, name, uid_t(-1), hers, AT_SYMLINK_NOFOLLOW) != 0) note(errno);
        if (S_ISLNK(st.st_mode)) return;
        if ((st.st_mode & (S_ISUID | S_ISGID)) && (strayed || !S_ISDIR(st.st_mode)) &&
            ::fchmodat(folder_fd, name, st.st_mode & 01777, AT_SYMLINK_NOFOLLOW) != 0)
            note(errno);
        if (S_ISDIR(st.st_mode)) folder.folders.emplace_back(name);
    });
    if (err != 0) note(err);
    return folder;
}

}  // namespace

// Depth first, with one folder open at a time however deep the tree: the way back up is "..", taken only
// when it is the very folder the walk came down from (the tree may be changed meanwhile: it is hers).
SettledGroup settle_group_beneath(int folder_fd, gid_t stray, gid_t hers) {
    SettledGroup out;
    std::vector<WalkedFolder> path;
    path.push_back(settle_entries(folder_fd, stray, hers, out));
    Fd below;  // the folder worked in, once below `folder_fd`
    auto here = [&] { return below.valid() ? below.get() : folder_fd; };
    while (!path.empty()) {
        WalkedFolder& at = path.back();
        if (at.next < at.folders.size()) {
            const std::string& name = at.folders[at.next++];
            Fd sub(::openat(here(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) {
                if (out.error == 0) out.error = errno;
                ++out.left;
                continue;
            }
            path.push_back(settle_entries(sub.get(), stray, hers, out));
            below = std::move(sub);
            continue;
        }
        path.pop_back();
        if (path.size() <= 1) {
            below.reset();
            continue;
        }
        Fd up(::openat(here(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != path.back().dev || st.st_ino != path.back().ino) {
            // Moved away beneath the walk: what was still to walk is left.
            if (out.error == 0) out.error = up.valid() ? ESTALE : errno;
            for (const WalkedFolder& f : path) out.left += f.folders.size() - f.next;
            return out;
        }
        below = std::move(up);
    }
    return out;
}

int create_folders(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec.value();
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

int create_fresh_file(const std::string& path, Fd& out) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    Fd fd(::open(path.c_str(), kCreateFlags, 0666));
    if (!fd.valid()) return last_error();
    out = std::move(fd);
    return 0;
}

int open_own_file_append(const std::string& path, Fd& out) {
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        fd.reset(::open(path.c_str(), (kCreateFlags & ~O_WRONLY) | O_RDWR | O_APPEND, 0666));
        if (!fd.valid()) return last_error();
        out = std::move(fd);
        return 0;
    }
    if (!fd.valid()) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return EINVAL;
    // The non-blocking flag only kept a planted FIFO from stalling the open.
    ::fcntl(fd.get(), F_SETFL, O_APPEND);
    out = std::move(fd);
    return 0;
}

int extend_zeroed(int fd, uint64_t offset, uint64_t length, const char* zeros) {
    if (length == 0) return 0;
    if (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return last_error();
    // No preallocation here (FAT on older kernels, some network file systems): real zero bytes.
    return pwrite_fully(fd, zeros, length, offset);
}

int close_file(Fd& file, bool flush) {
    int err = 0;
    if (flush && ::fsync(file.get()) != 0) err = last_error();
    if (::close(file.release()) != 0 && err == 0) err = last_error();
    return err;
}

int shorten_own_file(const std::string& path, uint64_t amount, uint64_t& old_size,
                                 uint64_t& new_size) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return last_error();
    // Only a plain file that has no other name: a planted link to someone else's file is never cut.
    if (!S_ISREG(before.st_mode) || before.st_nlink != 1) return EPERM;
    Fd file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return last_error();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    if (st.st_dev != before.st_dev || st.st_ino != before.st_ino || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return EPERM;
    old_size = static_cast<uint64_t>(st.st_size);
    new_size = amount < old_size ? old_size - amount : 0;
    if (::ftruncate(file.get(), static_cast<off_t>(new_size)) != 0) return last_error();
    return 0;
}

namespace {

// Opens a plain file for reading: O_NONBLOCK so that a FIFO planted under the name cannot hang the
// reader, and without following a link at `path` unless asked to. A folder answers EISDIR, any other
// kind of file EINVAL.
int open_plain_file(const std::string& path, bool follow_links, struct stat& st, Fd& out) {
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
    if (!file.valid() || ::fstat(file.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    out = std::move(file);
    return 0;
}

int read_whole_file(const std::string& path, bool follow_links, uint64_t max_bytes, std::string& out) {
    out.clear();
    struct stat st {};
    Fd file;
    if (int err = open_plain_file(path, follow_links, st, file)) return err;
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return EFBIG;
    char buf[65536];
    for (;;) {
        const ReadOutcome r = read_some(file.get(), buf, sizeof buf);
        if (r.error) return r.error;
        if (r.bytes == 0) break;
        // The file may grow while we read it.
        if (out.size() + r.bytes > max_bytes) return EFBIG;
        out.append(buf, r.bytes);
    }
    return 0;
}

}  // namespace

int read_own_file(const std::string& path, uint64_t max_bytes, std::string& out) {
    return read_whole_file(path, true, max_bytes, out);
}

namespace {

int open_capped(const std::string& path, bool follow_links, uint64_t max_bytes, Fd& out) {
    struct stat st {};
    Fd file;
    if (int err = open_plain_file(path, follow_links, st, file)) return err;
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return EFBIG;
    out = std::move(file);
    return 0;
}

}  // namespace

int open_own_file(const std::string& path, uint64_t max_bytes, Fd& out) {
    return open_capped(path, true, max_bytes, out);
}

int open_file_no_link(const std::string& path, uint64_t max_bytes, Fd& out) {
    return open_capped(path, false, max_bytes, out);
}

int read_file_no_link(const std::string& path, uint64_t max_bytes, std::string& out) {
    return read_whole_file(path, false, max_bytes, out);
}

int read_file_head(const std::string& path, uint64_t max_bytes, std::string& out) {
    out.clear();
    struct stat st {};
    Fd file;
    if (int err = open_plain_file(path, false, st, file)) return err;
    return append_up_to(file.get(), max_bytes, out);
}

int read_file_tail(const std::string& path, uint64_t max_bytes, std::string& out, bool& cut) {
    out.clear();
    cut = false;
    struct stat st {};
    Fd file;
    if (int err = open_plain_file(path, false, st, file)) return err;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > max_bytes) {
        if (::lseek(file.get(), static_cast<off_t>(size - max_bytes), SEEK_SET) < 0) return last_error();
        cut = true;
    }
    // What is appended meanwhile is past the part taken and stays out: the tail is the file as it was.
    return append_up_to(file.get(), max_bytes, out);
}

LineReader::LineReader(Fd file, size_t max_line, uint64_t max_bytes)
    : file_(std::move(file)), max_line_(max_line), max_bytes_(max_bytes), buf_(65536) {}

bool LineReader::fill() {
    if (eof_ || error_) return false;
    // One byte past the cap is asked for, to tell a file of exactly max_bytes from a longer one.
    const uint64_t room = max_bytes_ - read_ < UINT64_MAX ? max_bytes_ - read_ + 1 : UINT64_MAX;
    const ReadOutcome r = read_some(file_.get(), buf_.data(), size_t(std::min<uint64_t>(buf_.size(), room)));
    if (r.error) {
        error_ = r.error;
        return false;
    }
    if (r.bytes == 0) {
        eof_ = true;
        return false;
    }
    read_ += r.bytes;
    if (read_ > max_bytes_) {
        error_ = EFBIG;
        return false;
    }
    at_ = 0;
    end_ = r.bytes;
    return true;
}

std::optional<std::string_view> LineReader::next() {
    line_.clear();
    cut_ = false;
    bool begun = false;
    for (;;) {
        if (at_ == end_ && !fill()) {
            // A read error loses the line it broke off; the end of the file ends the last line.
            if (error_ || !begun) return std::nullopt;
            unterminated_ = true;
            ++number_;
            return std::string_view(line_);
        }
        const char* start = buf_.data() + at_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
        const size_t len = nl ? size_t(nl - start) : end_ - at_;
        if (nl && !begun && len <= max_line_) {
            // The whole line lies in the buffer: handed out where it is.
            at_ += len + 1;
            unterminated_ = false;
            ++number_;
            return std::string_view(start, len);
        }
        begun = true;
        const size_t keep = std::min(len, max_line_ - line_.size());
        line_.append(start, keep);
        cut_ = cut_ || keep < len;
        at_ += len;
        if (nl) {
            ++at_;
            unterminated_ = false;
            ++number_;
            return std::string_view(line_);
        }
    }
}

namespace {

// `flags` carry O_NOFOLLOW and O_NONBLOCK, so that the open itself neither follows a link nor waits on
// a FIFO; what it opened is kept only when it is a plain file.
int open_plain_file_created(const std::string& path, int flags, Fd& out) {
    Fd fd(::open(path.c_str(), flags | O_CREAT, 0644));
    if (!fd.valid()) return last_error();
    struct stat sb {};
    if (::fstat(fd.get(), &sb) != 0) return last_error();
    if (!S_ISREG(sb.st_mode)) return EINVAL;
    out = std::move(fd);
    return 0;
}

}  // namespace

int open_file_to_rewrite(const std::string& path, Fd& out) {
    const int err =
        open_plain_file_created(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, out);
    // A FIFO nobody reads, or a socket, refuses a non-blocking open for writing with ENXIO.
    return err == ENXIO ? EINVAL : err;
}

int open_lock_file(const std::string& path, Fd& out) {
    return open_plain_file_created(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, out);
}

int lock_exclusive(int fd, bool wait) {
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0)
        if (errno != EINTR) return last_error();
    return 0;
}

namespace {
int64_t mtime_of(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }
}  // namespace

FolderReader::FolderReader(const std::string& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
    mtime_ns_ = mtime_of(st);
    fd_ = std::move(fd);
}

bool FolderReader::each_plain_file(const std::function<void(std::string_view name)>& each) const {
    // The listing gets a descriptor of its own, read from the start, so the folder can be listed again.
    const int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    errno = 0;
    while (const struct dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_REG || (e->d_type == DT_UNKNOWN && plain_file(e->d_name))) each(name);
        errno = 0;
    }
    const bool whole = errno == 0;
    ::closedir(dir);
    return whole;
}

std::optional<FolderReader::FileInfo> FolderReader::plain_file(const char* name) const {
    struct stat st {};
    if (::fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileInfo{static_cast<uint64_t>(st.st_size), mtime_of(st)};
}

std::optional<PlainFiles> count_plain_files(const std::string& folder, bool sizes,
                                            const std::function<bool(std::string_view name)>& take) {
    const FolderReader reader(folder);
    if (!reader.ok()) return std::nullopt;
    PlainFiles out;
    out.mtime_ns = reader.mtime_ns();
    reader.each_plain_file([&](std::string_view name) {
        if (!take(name)) return;
        if (sizes) {
            const auto info = reader.plain_file(std::string(name).c_str());
            if (!info) return;
            out.bytes += info->size;
        }
        ++out.files;
    });
    return out;
}

int64_t wall_clock_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int make_dir_exclusive(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return last_error();
    return 0;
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

int private_folder(const std::string& name, std::string& path) {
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
        return EACCES;
    path = dir;
    return 0;
}

int create_exclusive_file(const std::string& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), kCreateFlags, 0600));
    if (!fd.valid()) return last_error();
    if (int err = write_fully(fd.get(), bytes)) return err;
    if (::close(fd.release()) != 0) return last_error();
    return 0;
}

int read_file_from(const std::string& path, uint64_t offset, size_t max_bytes, FileSlice& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return EINVAL;
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    out.size = uint64_t(st.st_size);
    out.bytes.clear();
    if (out.size <= offset) return 0;
    const uint64_t want = std::min<uint64_t>(out.size - offset, max_bytes);
    out.bytes.resize(size_t(want));
    const ReadOutcome r = pread_full(fd.get(), out.bytes.data(), size_t(want), offset);
    if (r.error) return r.error;
    out.bytes.resize(r.bytes);
    return 0;
}

}  // namespace platform
