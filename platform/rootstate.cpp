#include "platform/rootstate.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/io.h"

namespace platform {

namespace {

bool root_only_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

std::optional<RootKey> read_key(int folder, const char* name) {
    Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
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
    Fd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    const bool written = write_fully(fd.get(), key.data(), key.size()) == 0 && ::fsync(fd.get()) == 0;
    if (written) ::linkat(folder, temp.c_str(), folder, name, 0);
    ::unlinkat(folder, temp.c_str(), 0);
}

}  // namespace

Fd root_state_folder(bool create) {
    const std::string state = LUMIVOR_STATE_DIR;
    if (create) ::mkdir(state.c_str(), 0755);
    Fd base(::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid() || !root_only_folder(base.get())) return Fd();
    return base;
}

Fd root_state_subfolder(int parent, const char* name, bool create) {
    if (create) ::mkdirat(parent, name, 0700);
    Fd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() || !root_only_folder(folder.get())) return Fd();
    return folder;
}

std::optional<RootKey> root_key_in(int folder, const char* name, bool create) {
    if (::geteuid() != 0) return std::nullopt;
    if (auto key = read_key(folder, name)) return key;
    if (!create) return std::nullopt;
    make_key(folder, name);
    return read_key(folder, name);
}

std::optional<RootKey> root_key(bool create) {
    if (::geteuid() != 0) return std::nullopt;
    const Fd base = root_state_folder(create);
    if (!base.valid()) return std::nullopt;
    const Fd keys = root_state_subfolder(base.get(), "keys", create);
    if (!keys.valid()) return std::nullopt;
    return root_key_in(keys.get(), "index-seal", create);
}

}  // namespace platform
