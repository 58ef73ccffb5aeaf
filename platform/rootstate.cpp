/*
 * Keeps root's key on disk and makes it the first time it is asked for. Folders are opened from
 * the state folder down, each relative to the descriptor of the one before, and their owner and
 * mode are checked on the open descriptor. The key file is then read, made if asked, and read
 * again. A failure on the key's path comes back as an empty optional, without a reason.
 */
#include "platform/rootstate.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/io.h"

namespace platform {

namespace {

std::optional<RootKey> read_key(int folder, const char* name) {
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the type is checked only
    // afterwards, on the descriptor.
    Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    // Any group or other bit refuses the key: 0640 & 077 leaves 040.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 || st.st_size != off_t(sizeof(RootKey)))
        return std::nullopt;
    RootKey key{};
    const ReadOutcome read = read_full(fd.get(), key.data(), key.size());
    if (read.error || read.bytes != key.size()) return std::nullopt;
    return key;
}

// A new key is written whole under a name of its own and then linked to `name`, which fails when
// another process made the key first: every process ends up with the one key there is.
void make_key(int folder, const char* name) {
    RootKey key{};
    if (::getrandom(key.data(), key.size(), 0) != ssize_t(key.size())) return;
    const std::string temp = std::string(name) + ".new." + std::to_string(::getpid());
    ::unlinkat(folder, temp.c_str(), 0);
    // O_EXCL fails on an existing name, hence the unlink before it.
    Fd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    const bool written = write_fully(fd.get(), key.data(), key.size()) == 0 && ::fsync(fd.get()) == 0;
    if (written) ::linkat(folder, temp.c_str(), folder, name, 0);
    ::unlinkat(folder, temp.c_str(), 0);
}

}  // namespace

int open_root_only_folder(int parent, const char* name, mode_t mode, bool create, FolderModeRule rule, Fd& out) {
    if (create && ::mkdirat(parent, name, mode) != 0 && errno != EEXIST) return errno;
    // Only a name under an already opened folder must not be a link.
    const int no_link = parent == AT_FDCWD ? 0 : O_NOFOLLOW;
    Fd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | no_link | O_CLOEXEC));
    if (!folder.valid()) return errno;
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & rule.mask) != rule.want) return EPERM;
    out = std::move(folder);
    return 0;
}

int open_root_state_folder(const char* name, bool create, Fd& out) {
    Fd base;
    if (int err = open_root_only_folder(AT_FDCWD, LUMIVOR_STATE_DIR, 0755, create, kOnlyRootWrites, base)) return err;
    return open_root_only_folder(base.get(), name, 0700, create, kOnlyRootWrites, out);
}

std::optional<RootKey> root_key_in(int folder, const char* name, bool create) {
    if (::geteuid() != 0) return std::nullopt;
    if (auto key = read_key(folder, name)) return key;
    if (!create) return std::nullopt;
    make_key(folder, name);
    // Read back because another process's key may have won the name.
    return read_key(folder, name);
}

std::optional<RootKey> root_key(bool create) {
    if (::geteuid() != 0) return std::nullopt;
    Fd keys;
    if (open_root_state_folder("keys", create, keys) != 0) return std::nullopt;
    return root_key_in(keys.get(), "index-seal", create);
}

}  // namespace platform
