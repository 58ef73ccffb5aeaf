#include "platform/exportfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/disks.h"
#include "platform/files.h"
#include "platform/mounts.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string dev_text(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

const BlockDevice* by_number(const std::vector<BlockDevice>& devs, const std::string& number) {
    if (number.empty() || number.starts_with("0:")) return nullptr;
    for (const auto& d : devs)
        if (d.dev == number) return &d;
    return nullptr;
}

// A block device named by a path: by its device number when the node can be examined, else (device
// trees without nodes, as in tests) by the name under /dev.
const BlockDevice* block_dev_of_path(const std::vector<BlockDevice>& devs, const std::string& path,
                                     const SystemRoots& roots) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISBLK(st.st_mode)) return nullptr;
        return by_number(devs, dev_text(st.st_rdev));
    }
    if (path.starts_with("/dev/mapper/")) {
        const std::string dm_name = path.substr(12);
        for (const auto& d : devs)
            if (d.parent.empty() && sysfs_attr(fs::path(roots.sysfs) / "block" / d.name / "dm" / "name") == dm_name)
                return &d;
        return nullptr;
    }
    if (path.starts_with("/dev/")) return find_block_device(devs, fs::path(path).filename().string());
    return nullptr;
}

std::string file_identity(const std::string& path, std::optional<dev_t>& holder) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        holder = st.st_dev;
        return "file:" + std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
               std::to_string(static_cast<uint64_t>(st.st_ino));
    }
    return "path:" + path;
}

struct Walker {
    const std::vector<BlockDevice>& devs;
    const SystemRoots& roots;
    bool follow_files;
    StorageReach out;
    std::set<std::string> seen;

    void add_file(const std::string& id) {
        if (std::find(out.files.begin(), out.files.end(), id) == out.files.end()) out.files.push_back(id);
    }

    void walk(const std::string& name, int depth) {
        // Stacks deeper than this do not occur; the bound only guards against a cycle we cannot see.
        if (depth > 16 || !seen.insert(name).second) return;
        const BlockDevice* d = find_block_device(devs, name);
        if (!d) return;
        out.devices.push_back(name);
        const fs::path block = fs::path(roots.sysfs) / "block";
        if (!d->parent.empty()) {
            walk(d->parent, depth + 1);
            return;
        }
        for (const auto& member : sorted_dir_names(block / name / "slaves")) walk(member, depth + 1);
        std::string backing = sysfs_attr(block / name / "loop" / "backing_file");
        if (backing.empty()) return;
        if (const BlockDevice* under = block_dev_of_path(devs, backing, roots)) {
            walk(under->name, depth + 1);
            return;
        }
        // The kernel marks a backing file that was unlinked after attaching.
        if (backing.ends_with(" (deleted)")) backing.resize(backing.size() - 10);
        std::optional<dev_t> holder;
        add_file(file_identity(backing, holder));
        if (follow_files && holder)
            if (const BlockDevice* host = by_number(devs, dev_text(*holder))) walk(host->name, depth + 1);
    }
};

bool is_prefix_path(const fs::path& prefix, const fs::path& path) {
    auto p = path.begin();
    for (const auto& part : prefix) {
        if (part.empty()) continue;  // a trailing separator
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace

std::optional<MountPlace> mount_of_path(const std::string& path, const SystemRoots& roots) {
    std::error_code ec;
    fs::path where = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) where = fs::path(path).lexically_normal();
    std::optional<std::string> own_dev;
    struct stat st {};
    if (::stat(where.c_str(), &st) == 0) own_dev = dev_text(st.st_dev);

    const auto mounts = parse_mountinfo(read_sys_file(roots.mountinfo, 16 << 20));
    const MountEntry* best = nullptr;
    bool best_same_dev = false;
    for (const auto& m : mounts) {
        if (!is_prefix_path(fs::path(m.mount_point), where)) continue;
        const bool same_dev = own_dev && *own_dev == std::to_string(m.major) + ":" + std::to_string(m.minor);
        // A later mount on the same point hides the earlier one, so ">=" on equal lengths.
        if (!best || (same_dev && !best_same_dev) ||
            (same_dev == best_same_dev && m.mount_point.size() >= best->mount_point.size()))
            best = &m, best_same_dev = same_dev;
    }
    if (!best) return std::nullopt;

    MountPlace place;
    place.mount_point = best->mount_point;
    place.fstype = best->fstype;
    const auto devs = block_devices(roots);
    if (const BlockDevice* d = by_number(devs, std::to_string(best->major) + ":" + std::to_string(best->minor)))
        place.device = d->name;
    else if (best->source.starts_with("/dev/"))
        // File systems that report an anonymous device number (btrfs) are found by their source.
        if (const BlockDevice* s = block_dev_of_path(devs, best->source, roots)) place.device = s->name;
    return place;
}

StorageReach storage_reach(const std::string& device_name, bool follow_files, const SystemRoots& roots) {
    const auto devs = block_devices(roots);
    Walker w{devs, roots, follow_files, {}, {}};
    w.walk(device_name, 0);
    return std::move(w.out);
}

StorageReach source_reach(const std::string& path, const SystemRoots& roots) {
    const auto devs = block_devices(roots);
    if (const BlockDevice* d = block_dev_of_path(devs, path, roots)) {
        Walker w{devs, roots, false, {}, {}};
        w.walk(d->name, 0);
        return std::move(w.out);
    }
    StorageReach out;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::optional<dev_t> holder;
        out.files.push_back(file_identity(path, holder));
    }
    return out;
}

bool reaches_overlap(const StorageReach& a, const StorageReach& b) {
    for (const auto& d : a.devices)
        if (std::find(b.devices.begin(), b.devices.end(), d) != b.devices.end()) return true;
    for (const auto& f : a.files)
        if (std::find(b.files.begin(), b.files.end(), f) != b.files.end()) return true;
    return false;
}

int open_folder(const std::string& path, Fd& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

int open_folder_no_links(const std::string& path, bool create, Fd& out) {
    const fs::path normal = fs::path(path).lexically_normal();
    if (!normal.is_absolute()) return EINVAL;
    Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return errno;
    return open_folder_beneath(root.get(), normal.relative_path().string(), create, out);
}

std::optional<std::string> device_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return dev_text(st.st_dev);
}

int probe_folder_writable(const std::string& path) {
    // The kernel answers for the permission bits and for a read-only mount (EROFS) alike.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

int create_new_file(int folder_fd, const std::string& name, Fd& out) {
    int fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

int create_unnamed_file(int folder_fd, Fd& out) {
    // Without O_EXCL, so that the file can be given a name once it is proven.
    int fd = ::openat(folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EISDIR ? EOPNOTSUPP : errno;
    out.reset(fd);
    return 0;
}

int link_unnamed_file(int fd, int folder_fd, const std::string& name) {
    // linkat with AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH, which a thread acting as the user has
    // not; the process's own descriptor link may be followed by any of its threads.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    return 0;
}

int flush_and_forget(int fd) {
    if (::fsync(fd) != 0) return errno;
    forget_pages(fd);
    return 0;
}

int flush_folder(int folder_fd) {
    if (::fsync(folder_fd) != 0) return errno;
    return 0;
}

void forget_pages(int fd, uint64_t offset, uint64_t length) {
    // Clean pages only go after the flush; the read-back then has to fetch the bytes from the device.
    ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

void start_writeback(int fd, uint64_t offset, uint64_t length) {
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

int settle_and_forget(int fd, uint64_t offset, uint64_t length) {
    constexpr unsigned kWritten = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), kWritten) != 0) return errno;
    forget_pages(fd, offset, length);
    return 0;
}

void read_ahead(int fd, uint64_t offset, uint64_t length) {
    ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

int rewind_file(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
    return 0;
}

int open_regular_beneath(const std::string& base, const std::string& rel, Fd& out) {
    Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno;
    return open_regular_beneath(dir.get(), rel, out);
}

int open_regular_beneath(int base, const std::string& rel, Fd& out) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        parts.push_back(rel.substr(start, slash - start));
        start = slash + 1;
    }
    Fd dir;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.empty() || part == "." || part == "..") return EINVAL;
        const bool last = i + 1 == parts.size();
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        const int fd = ::openat(i == 0 ? base : dir.get(), part.c_str(), flags);
        if (fd < 0) return errno;
        dir.reset(fd);
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    ::fcntl(dir.get(), F_SETFL, ::fcntl(dir.get(), F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(dir.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    out = std::move(dir);
    return 0;
}

int remove_file(int folder_fd, const std::string& name) {
    if (::unlinkat(folder_fd, name.c_str(), 0) != 0) return errno;
    return 0;
}

bool path_stores_on_source(const std::string& existing_path, const std::string& source_path) {
    const auto place = mount_of_path(existing_path);
    if (!place || place->device.empty()) return false;
    return reaches_overlap(source_reach(source_path), storage_reach(place->device, true));
}

int rename_no_replace(int folder_fd, const std::string& from, const std::string& to) {
    if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // File systems that cannot rename without replacing (ntfs-3g and other FUSE ones answer EINVAL) can
    // still make a second name that never replaces one: the new name, then the old one gone.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) == 0) {
        (void)::unlinkat(folder_fd, from.c_str(), 0);
        return 0;
    }
    // Without second names (exfat-fuse answers EPERM) the name is taken first by a file of our own that
    // only the rename replaces: another export, or a program saving under that name, finds it taken.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    const int taken = ::openat(folder_fd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (taken < 0) return errno;
    ::close(taken);
    if (::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) != 0) {
        const int err = errno;
        (void)remove_regular_file(folder_fd, to);
        return err;
    }
    return 0;
}

bool names_file(int folder_fd, const std::string& name, int fd) {
    struct stat named {}, held {};
    if (::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &held) != 0) return false;
    return S_ISREG(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

int remove_regular_file(int folder_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // Swapped for a link meanwhile, unlinkat still removes the link itself, never what it points to.
    if (::unlinkat(folder_fd, name.c_str(), 0) != 0) return errno;
    return 0;
}

size_t remove_files_with_prefix(int folder_fd, const std::string& prefix) {
    // A listing of its own: readdir moves the position of the descriptor it is given.
    const int dup_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup_fd < 0) return 0;
    DIR* dir = ::fdopendir(dup_fd);
    if (!dir) {
        ::close(dup_fd);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (std::string_view(e->d_name).starts_with(prefix)) names.emplace_back(e->d_name);
    ::closedir(dir);
    size_t removed = 0;
    for (const auto& name : names) removed += remove_regular_file(folder_fd, name) == 0;
    return removed;
}

bool name_taken(int folder_fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace platform
