#include "platform/elevation.h"

#include "base/decimal.h"
#include "platform/asuser.h"
#include "platform/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform {

bool is_elevated() { return ::geteuid() == 0; }

std::optional<FileOwner> invoking_user() {
    if (!is_elevated()) return std::nullopt;
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || !*text) return std::nullopt;
    // uid_t(-1) stands for "no user" in every call that takes one.
    const auto number = lumivor::parse_digits(text, UINT32_MAX - 1);
    if (!number || *number == 0) return std::nullopt;
    const auto uid = static_cast<uid_t>(*number);
    // Without a password entry the group stays the user id, as a personal group usually is.
    FileOwner owner{uid, gid_t(uid)};
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) owner.gid = found->pw_gid;
    return owner;
}

bool user_can_read(const FileOwner& user, const std::string& path) {
    // The groups are looked up before the fork: the child only makes system calls.
    const std::vector<gid_t> groups = groups_of(user);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (become_for_good_in_child(user, groups.data(), groups.size()) != 0) ::_exit(2);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
