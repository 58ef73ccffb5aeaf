#pragma once
// Root working in the folders of the user who elevated it. While an ActingAsUser is alive, the calling
// thread's file-system identity (file-system user and group ids and supplementary groups) is that
// user's: the kernel checks every open, create, rename, link and unlink on this thread as it would for
// the user, and what the thread creates is the user's own. A link or hard link the user planted can so
// lead root nowhere the user could not go, whatever happens to a path between a check and its use.
//
// Only the file-system ids change: the real, effective and saved ids, which the kernel asks when another
// process signals, limits or traces the thread, stay root's, so nothing of hers may do any of that to it.
//
// An identity that cannot be taken on or given back ends the program: going on as root there is
// exactly the fault this prevents. Only this thread changes (the kernel keeps these ids per thread;
// glibc's setgroups would change every thread of the process, so the raw call is made), and root's own
// rights come back when the guard ends. Guards nest. A thread started while a guard is alive has the
// user's identity for all its life, so workers started inside one work as the user too. A program
// started from such a thread runs as root again once it is loaded (with the user's groups): start no
// engine inside a guard, and hand a helper what it is to read as a descriptor opened here.
#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/files.h"

namespace platform {

// A thread's file-system identity.
struct FsIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Whether root's rights may come back for a moment inside a guard (platform/rootrights.h).
enum class RootBack { for_the_card, never };

class ActingAsUser {
public:
    // Without a user (not elevated for one) nothing changes. With RootBack::never, nothing on this
    // thread takes root's rights back while the guard lives: for work that has no card to read.
    explicit ActingAsUser(const std::optional<FileOwner>& user, RootBack back = RootBack::for_the_card);
    ~ActingAsUser();
    ActingAsUser(const ActingAsUser&) = delete;
    ActingAsUser& operator=(const ActingAsUser&) = delete;

private:
    bool active_ = false;
    FsIdentity old_;
    const FsIdentity* outer_root_ = nullptr;  // what ActingAsRoot goes back to before this guard
};

// Root's own identity again, on this thread, inside a guard of this thread, for what only root may do
// there: taken only by the named operations of platform/rootrights.h, and nothing of the user's may be
// touched while it lives. The user's identity comes back when it ends. Outside a guard of this thread
// nothing changes.
class ActingAsRoot {
public:
    ActingAsRoot();
    ~ActingAsRoot();
    ActingAsRoot(const ActingAsRoot&) = delete;
    ActingAsRoot& operator=(const ActingAsRoot&) = delete;

private:
    bool active_ = false;
    FsIdentity user_;
};

// Gives up root for good: every thread's real, effective and saved user and group ids become `user`'s,
// with her groups, for the rest of the process. Guards alive then stay hers when they end. For a process about to read what she could have
// written for it (a decoder of carved files): whatever it opened as root stays open, nothing new opens
// with more than her rights, and nothing can take root back. Ends the program when it cannot.
void become_user_for_good(const FileOwner& user);

// The groups `user` belongs to (the primary one first), as the system's user database lists them.
std::vector<gid_t> groups_of(const FileOwner& user);

// Whether group `gid` is `user`'s alone: its entry lists no member but her, and no other account has it
// for its own group (as a `users` group many share does). False too where the user database cannot say.
bool group_of_hers_alone(gid_t gid, const FileOwner& user);

}  // namespace platform
