#include "platform/asuser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// The per-thread system call: glibc's setgroups() would change every thread of the process.
bool set_thread_groups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid and setfsgid report the old id, not whether they worked: asking again with an id no one
// has gives back the one in force.
bool fs_ids_are(uid_t uid, gid_t gid) {
    return uid_t(::setfsuid(uid_t(-1))) == uid && gid_t(::setfsgid(gid_t(-1))) == gid;
}

[[noreturn]] void cannot_switch(const char* what) {
    std::fprintf(stderr, "无法切换文件身份（%s），程序退出\n", what);
    std::abort();
}

}  // namespace

std::vector<gid_t> groups_of(const FileOwner& user) {
    std::vector<gid_t> groups(64);
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    int count = 0;
    if (::getpwuid_r(user.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        count = int(groups.size());
        if (::getgrouplist(found->pw_name, user.gid, groups.data(), &count) < 0) {
            groups.resize(size_t(count));
            if (::getgrouplist(found->pw_name, user.gid, groups.data(), &count) < 0) count = 0;
        }
    }
    if (count == 0) return {user.gid};
    groups.resize(size_t(count));
    return groups;
}

ActingAsUser::ActingAsUser(const std::optional<FileOwner>& user) {
    if (!user) return;
    const int old_count = ::getgroups(0, nullptr);
    old_groups_.resize(size_t(old_count > 0 ? old_count : 0));
    if (old_count < 0 || ::getgroups(old_count, old_groups_.data()) != old_count) cannot_switch("getgroups");
    old_uid_ = uid_t(::setfsuid(uid_t(-1)));
    old_gid_ = gid_t(::setfsgid(gid_t(-1)));
    active_ = true;
    // Groups and group first: once the user id is the user's, root's right to change them is gone.
    if (!set_thread_groups(groups_of(*user))) cannot_switch("setgroups");
    ::setfsgid(user->gid);
    ::setfsuid(user->uid);
    if (!fs_ids_are(user->uid, user->gid)) cannot_switch("setfsuid");
}

ActingAsUser::~ActingAsUser() {
    if (!active_) return;
    ::setfsuid(old_uid_);
    ::setfsgid(old_gid_);
    if (!fs_ids_are(old_uid_, old_gid_) || !set_thread_groups(old_groups_)) cannot_switch("restore");
}

}  // namespace platform
