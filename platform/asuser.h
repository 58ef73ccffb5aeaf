#pragma once
// Root working in the folders of the user who elevated it. While an ActingAsUser is alive, the calling
// thread's file-system identity (file-system user and group ids and supplementary groups) is that
// user's: the kernel checks every open, create, rename, link and unlink on this thread as it would for
// the user, and what the thread creates is the user's own. A link or hard link the user planted can so
// lead root nowhere the user could not go, whatever happens to a path between a check and its use.
//
// An identity that cannot be taken on or given back ends the program: going on as root there is
// exactly the fault this prevents. Only this thread changes (the kernel keeps these ids per thread;
// glibc's setgroups would change every thread of the process, so the raw call is made), and root's own
// rights come back when the guard ends. Guards nest. A thread or process started while a guard is alive
// begins with the user's identity, so start no engine or worker inside one.
#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/files.h"

namespace platform {

class ActingAsUser {
public:
    // Without a user (not elevated for one) nothing changes.
    explicit ActingAsUser(const std::optional<FileOwner>& user);
    ~ActingAsUser();
    ActingAsUser(const ActingAsUser&) = delete;
    ActingAsUser& operator=(const ActingAsUser&) = delete;

private:
    bool active_ = false;
    uid_t old_uid_ = 0;
    gid_t old_gid_ = 0;
    std::vector<gid_t> old_groups_;
};

// The groups `user` belongs to (the primary one first), as the system's user database lists them.
std::vector<gid_t> groups_of(const FileOwner& user);

}  // namespace platform
