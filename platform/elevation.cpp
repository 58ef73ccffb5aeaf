#include "platform/elevation.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace platform {

bool is_elevated() { return ::geteuid() == 0; }

std::optional<FileOwner> invoking_user() {
    if (!is_elevated()) return std::nullopt;
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || !*text) return std::nullopt;
    uid_t uid = 0;
    for (std::string_view digits(text); char c : digits) {
        if (c < '0' || c > '9' || uid > 100000000) return std::nullopt;
        uid = uid * 10 + uid_t(c - '0');
    }
    if (uid == 0) return std::nullopt;
    // Without a password entry the group stays the user id, as a personal group usually is.
    FileOwner owner{uid, gid_t(uid)};
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) owner.gid = found->pw_gid;
    return owner;
}

}  // namespace platform
