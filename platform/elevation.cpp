#include "platform/elevation.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::optional<uid_t> uid_from_env(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFEull) return std::nullopt;
    }
    return static_cast<uid_t>(v);
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

std::optional<InvokingUser> invoking_user() {
    if (!is_elevated()) return std::nullopt;
    auto uid = uid_from_env("PKEXEC_UID");
    if (!uid) uid = uid_from_env("SUDO_UID");
    if (!uid || *uid == 0) return std::nullopt;
    InvokingUser u{*uid, static_cast<gid_t>(*uid)};
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) == 0 && found) u.gid = found->pw_gid;
    return u;
}

bool user_can_read(const InvokingUser& user, const std::string& path) {
    // The groups are looked up before the fork: the child only makes system calls.
    std::vector<gid_t> groups(64);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int count = 0;
    if (::getpwuid_r(user.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, user.gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            if (::getgrouplist(found->pw_name, user.gid, groups.data(), &count) < 0) count = 0;
        }
    }
    if (count == 0) {
        groups[0] = user.gid;
        count = 1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::setgroups(static_cast<size_t>(count), groups.data()) != 0 || ::setgid(user.gid) != 0 ||
            ::setuid(user.uid) != 0)
            ::_exit(2);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
