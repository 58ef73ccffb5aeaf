#include "platform/asuser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// The identity the outermost live guard of this thread replaced: root's own.
thread_local const FsIdentity* t_root = nullptr;

// Root was given up for good: no guard has anything to go back to.
std::atomic<bool> g_root_given_up{false};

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

FsIdentity current_identity() {
    FsIdentity id;
    const int count = ::getgroups(0, nullptr);
    id.groups.resize(size_t(count > 0 ? count : 0));
    if (count < 0 || ::getgroups(count, id.groups.data()) != count) cannot_switch("getgroups");
    id.uid = uid_t(::setfsuid(uid_t(-1)));
    id.gid = gid_t(::setfsgid(gid_t(-1)));
    return id;
}

// A file-system user id other than root's takes away only root's rights over files, not its right to
// change its ids, so this works from either side.
void become(const FsIdentity& id, const char* what) {
    if (!set_thread_groups(id.groups)) cannot_switch(what);
    ::setfsgid(id.gid);
    ::setfsuid(id.uid);
    if (!fs_ids_are(id.uid, id.gid)) cannot_switch(what);
}

}  // namespace

void become_user_for_good(const FileOwner& user) {
    const std::vector<gid_t> groups = groups_of(user);
    // glibc's own calls here: they change every thread of the process, which is the point.
    if (::setgroups(groups.size(), groups.data()) != 0) cannot_switch("setgroups");
    if (::setresgid(user.gid, user.gid, user.gid) != 0) cannot_switch("setresgid");
    if (::setresuid(user.uid, user.uid, user.uid) != 0) cannot_switch("setresuid");
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (::getresuid(&r, &e, &s) != 0 || r != user.uid || e != user.uid || s != user.uid) cannot_switch("getresuid");
    if (::getresgid(&rg, &eg, &sg) != 0 || rg != user.gid || eg != user.gid || sg != user.gid)
        cannot_switch("getresgid");
    if (user.uid != 0 && ::setuid(0) == 0) cannot_switch("setuid(0)");
    g_root_given_up = true;
}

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

bool group_of_hers_alone(gid_t gid, const FileOwner& user) {
    std::vector<char> buf(1 << 14);
    // An entry too big for the buffer is asked for again with a bigger one.
    auto bigger = [&](int rc) {
        if (rc != ERANGE || buf.size() >= (16u << 20)) return false;
        buf.resize(buf.size() * 2);
        return true;
    };
    std::string her_name;
    for (;;) {
        passwd pw {};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(user.uid, &pw, buf.data(), buf.size(), &found);
        if (rc == 0 && found) her_name = found->pw_name;
        if (rc == 0) break;
        if (!bigger(rc)) return false;
    }
    for (;;) {
        group gr {};
        group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (rc == 0 && found)
            for (char** member = found->gr_mem; *member; ++member)
                if (her_name.empty() || her_name != *member) return false;
        if (rc == 0) break;
        if (!bigger(rc)) return false;
    }
    // Every account the database lists (a directory service may list none of its own: their groups are
    // no shared ones in its entry, as asked above).
    bool alone = true;
    ::setpwent();
    for (;;) {
        passwd pw {};
        passwd* p = nullptr;
        const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &p);
        if (rc == 0 && p) {
            if (p->pw_gid == gid && p->pw_uid != user.uid) alone = false;
            if (!alone) break;
            continue;
        }
        if (rc == ENOENT) break;
        // Too big for the buffer: the same entry comes again with a bigger one.
        if (bigger(rc)) continue;
        alone = false;
        break;
    }
    ::endpwent();
    return alone;
}

ActingAsUser::ActingAsUser(const std::optional<FileOwner>& user, RootBack back) {
    if (!user) return;
    old_ = current_identity();
    active_ = true;
    outer_root_ = t_root;
    if (!t_root && old_.uid == 0) t_root = &old_;
    become({user->uid, user->gid, groups_of(*user)}, "setfsuid");
    if (back == RootBack::never) t_root = nullptr;
}

ActingAsUser::~ActingAsUser() {
    if (!active_) return;
    if (!g_root_given_up) become(old_, "restore");
    t_root = outer_root_;
}

ActingAsRoot::ActingAsRoot() {
    if (!t_root || g_root_given_up) return;
    user_ = current_identity();
    if (user_.uid == t_root->uid) return;
    active_ = true;
    become(*t_root, "root");
}

ActingAsRoot::~ActingAsRoot() {
    if (active_ && !g_root_given_up) become(user_, "restore");
}

}  // namespace platform
