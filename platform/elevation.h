#pragma once
// Whether this process has the rights a raw disk read needs, and, when it was elevated for a user, who
// that user is and what they could do themselves.
#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// True when running as root (effective user id 0).
bool is_elevated();

// The user an elevated run acts for: PKEXEC_UID (set by pkexec), else SUDO_UID, when it is a number
// other than 0. Nothing when not elevated or when no such user is known.
struct InvokingUser {
    uid_t uid = 0;
    gid_t gid = 0;  // the user's primary group (from the password database; the uid's number otherwise)
};
std::optional<InvokingUser> invoking_user();

// Whether `user` could open `path` for reading on their own: tried in a child process that takes on
// the user's ids and groups, so every permission on the way counts exactly as the system sees it.
bool user_can_read(const InvokingUser& user, const std::string& path);

}  // namespace platform
