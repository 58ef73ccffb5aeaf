#include "platform/rootrights.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/decimal.h"
#include "platform/acl.h"
#include "platform/asuser.h"
#include "platform/blockdev.h"
#include "platform/disks.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/packets.h"

namespace platform {

namespace {

std::mutex g_nodes_mutex;
std::vector<std::string> g_own_nodes;  // names in kCardNodeFolder made by this process, still there
std::atomic<unsigned> g_next_node{0};

// One of root's folders in /run, made when missing with `mode`: root's and writable by nobody else.
// Invalid when it is anything else (it is then never used).
Fd open_root_folder(const char* path, mode_t mode) {
    Fd run(::open("/run", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run.valid()) return Fd();
    const char* name = path + 5;  // below /run
    if (::mkdirat(run.get(), name, mode) != 0 && errno != EEXIST) return Fd();
    Fd folder(::openat(run.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_uid != 0) return Fd();
    // Made under the engine's umask, or by an engine before this one with another mode.
    if ((st.st_mode & 07777) != mode && ::fchmod(folder.get(), mode) != 0) return Fd();
    return folder;
}

// The node folder, root's and shut to everyone else.
Fd open_node_folder() { return open_root_folder(kCardNodeFolder, 0700); }

// A node's name: the process that made it, when it started, and a count.
std::string node_name(unsigned n) {
    const pid_t pid = ::getpid();
    return std::to_string(pid) + "." + std::to_string(process_started_at(pid).value_or(0)) + "." + std::to_string(n);
}

// Whether the engine that made node `name` still runs (a log's folder adds its user and bound to the name).
bool maker_runs(const std::string& name) {
    long pid = 0;
    unsigned long long since = 0;
    unsigned n = 0;
    if (std::sscanf(name.c_str(), "%ld.%llu.%u", &pid, &since, &n) != 3) return false;
    const auto now = process_started_at(pid_t(pid));
    return now && *now == since;
}

// The names of the folders in `folder`.
std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    DIR* d = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return names;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

void clear_left_over_in(int folder) {
    for (const auto& name : names_in(folder))
        if (!maker_runs(name)) (void)remove_folder_beneath(folder, name);
}

void remove_node(const std::string& name) {
    const Fd folder = open_node_folder();
    if (folder.valid()) (void)::unlinkat(folder.get(), name.c_str(), 0);
}

}  // namespace

int open_card(const std::string& path, Fd& out, OpenFor why, std::optional<DiskBar>* refused) {
    if (refused) refused->reset();
    auto barred = [&](const std::optional<DiskBar>& bar) {
        if (!bar || (bar->whole_disk && why == OpenFor::Layout)) return false;
        out = Fd();
        if (refused) *refused = bar;
        return true;
    };
    int err = 0;
    if (find_whole_disk(path)) {
        const ActingAsRoot root;
        err = open_read_only(path, out);
    } else {
        err = open_read_only(path, out);
    }
    // What counts is the descriptor. Where the open failed, the name is asked instead, so that a disk in
    // use is refused for that even where the open failed for another reason. Asked once either way: the
    // rule reads every block device the kernel shows, for each disk of a list.
    if (err != 0) return barred(bar_for_user(path)) ? EACCES : err;
    return barred(bar_for_user(out.get())) ? EACCES : 0;
}

std::optional<RootKey> read_root_key(bool create) {
    const ActingAsRoot root;
    return root_key(create);
}

std::vector<MountedVolume> identify_volumes() {
    const ActingAsRoot root;
    return mounted_volumes();
}

StorageReach save_place_reach(const std::string& device_name, bool follow_files) {
    const ActingAsRoot root;
    return storage_reach(device_name, follow_files);
}

StorageReach card_reach(const std::string& path) {
    const ActingAsRoot root;
    return source_reach(path);
}

// Two such checks at the same moment refuse each other, so a refusal is asked again before it counts.
bool claimed_exclusively(const std::string& path, const std::string& dev) {
    using namespace std::chrono_literals;
    const ActingAsRoot root;
    // By its device number, so that a stale or planted name is not taken for it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) != dev)
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(20ms);
        Fd fd(::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd.valid() || errno != EBUSY) return false;
    }
    return true;
}

std::optional<LoopBacking> loop_backing(const std::string& path) {
    const auto ask = [&](loop_info64& info) {
        Fd loop(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        return loop.valid() && ::ioctl(loop.get(), LOOP_GET_STATUS64, &info) == 0;
    };
    loop_info64 info{};
    {
        // The kernel asks the backing file's own file system for the file's attributes, and a file system
        // that never answers (a FUSE daemon that stopped) would hold the asking for ever: a child asks.
        const ActingAsRoot root;
        const auto asked = ask_in_children(
            1,
            [&](size_t, int out) {
                loop_info64 got{};
                if (ask(got)) (void)write_fully(out, &got, sizeof got);
            },
            {}, sizeof info, kAnswerWaitMs);
        if (!asked[0].started) {
            if (!ask(info)) return std::nullopt;
        } else if (const auto got = answer_as<loop_info64>(asked[0])) {
            info = *got;
        } else {
            return std::nullopt;
        }
    }
    // The kernel gives the device number in its own 32-bit encoding.
    return LoopBacking{static_cast<unsigned>((info.lo_device >> 8) & 0xfff),
                       static_cast<unsigned>((info.lo_device & 0xff) | ((info.lo_device >> 12) & 0xfff00)),
                       info.lo_inode};
}

CardNode::~CardNode() {
    if (name_.empty()) return;
    const ActingAsRoot root;
    remove_node(name_);
    std::lock_guard<std::mutex> lock(g_nodes_mutex);
    g_own_nodes.erase(std::remove(g_own_nodes.begin(), g_own_nodes.end(), name_), g_own_nodes.end());
}

int CardNode::make(int card, uid_t user, gid_t reader) {
    struct stat st {};
    if (::fstat(card, &st) != 0) return errno;
    if (!S_ISBLK(st.st_mode)) return ENOTBLK;
    const ActingAsRoot root;
    const Fd folder = open_node_folder();
    if (!folder.valid()) return EACCES;
    clear_left_over_in(folder.get());
    const std::string name = node_name(g_next_node++);
    {
        // Noted first, so that an end by a signal from here on removes it too.
        std::lock_guard<std::mutex> lock(g_nodes_mutex);
        g_own_nodes.push_back(name);
    }
    auto undo = [&](int err) {
        (void)::unlinkat(folder.get(), name.c_str(), 0);
        std::lock_guard<std::mutex> lock(g_nodes_mutex);
        g_own_nodes.erase(std::remove(g_own_nodes.begin(), g_own_nodes.end(), name), g_own_nodes.end());
        return err;
    };
    // Root's for her; for root itself, the system's user of no rights (the kernel's overflow uid).
    const uid_t owner = user != 0 ? 0 : 65534;
    if (::mknodat(folder.get(), name.c_str(), S_IFBLK, st.st_rdev) != 0) return undo(errno);
    if (::fchownat(folder.get(), name.c_str(), owner, reader, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(folder.get(), name.c_str(), 0040, 0) != 0)
        return undo(errno);
    name_ = name;
    path_ = std::string(kCardNodeFolder) + "/" + name;
    return 0;
}

namespace {

// The group ids some account of the system has, or some user may map into a namespace of hers.
std::set<gid_t> groups_taken() {
    std::set<gid_t> taken;
    // An entry too big for the buffer is asked for again with a bigger one.
    std::vector<char> buf(1 << 16);
    auto fits = [&](int rc) {
        if (rc != ERANGE || buf.size() >= (16u << 20)) return false;
        buf.resize(buf.size() * 2);
        return true;
    };
    ::setgrent();
    group gr {};
    for (group* g = nullptr;;) {
        const int rc = ::getgrent_r(&gr, buf.data(), buf.size(), &g);
        if (rc == 0 && g) taken.insert(g->gr_gid);
        else if (!fits(rc)) break;
    }
    ::endgrent();
    ::setpwent();
    passwd pw {};
    for (passwd* p = nullptr;;) {
        const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &p);
        if (rc == 0 && p) taken.insert(p->pw_gid);
        else if (!fits(rc)) break;
    }
    ::endpwent();
    // "name:first:count" lines.
    std::ifstream subgid("/etc/subgid");
    std::string line;
    while (std::getline(subgid, line)) {
        unsigned long long first = 0, count = 0;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || std::sscanf(line.c_str() + colon, ":%llu:%llu", &first, &count) != 2)
            continue;
        for (unsigned long long id = std::max<unsigned long long>(first, kRunGroupFirst);
             id < first + count && id <= kRunGroupLast; ++id)
            taken.insert(gid_t(id));
    }
    return taken;
}

// Whether the user database knows `id` as a group, or as a user (whose own group usually has her number),
// asked one by one: a directory service answers that even where it lists nothing. One it cannot answer
// counts as known.
bool known_id(gid_t id) {
    std::vector<char> buf(1 << 14);
    for (;;) {
        group gr {};
        group* g = nullptr;
        const int rc = ::getgrgid_r(id, &gr, buf.data(), buf.size(), &g);
        if (rc == ERANGE && buf.size() < (16u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || g) return true;
        break;
    }
    for (;;) {
        passwd pw {};
        passwd* p = nullptr;
        const int rc = ::getpwuid_r(uid_t(id), &pw, buf.data(), buf.size(), &p);
        if (rc == ERANGE && buf.size() < (16u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc != 0 || p;
    }
}

}  // namespace

int RunGroup::claim(const std::vector<gid_t>& hers) {
    const ActingAsRoot root;
    const Fd folder = open_root_folder(kRunGroupFolder, 0700);
    if (!folder.valid()) return EACCES;
    const std::set<gid_t> taken = groups_taken();
    for (gid_t id = kRunGroupFirst; id <= kRunGroupLast; ++id) {
        if (taken.count(id) || std::find(hers.begin(), hers.end(), id) != hers.end() || known_id(id)) continue;
        Fd claim(::openat(folder.get(), std::to_string(id).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!claim.valid()) return errno;
        if (::flock(claim.get(), LOCK_EX | LOCK_NB) != 0) continue;
        claim_ = std::move(claim);
        gid_ = id;
        return 0;
    }
    return EAGAIN;
}

namespace {

// The engine's end of its helper's socket for run notices; -1 when no helper gave one.
int g_run_notices = -1;

}  // namespace

void take_run_notices() {
    const char* value = std::getenv(kRunNoticeVariable);
    if (value == nullptr) return;
    const auto fd = lumivor::parse_digits(value, 1024);
    ::unsetenv(kRunNoticeVariable);
    int type = 0;
    socklen_t len = sizeof type;
    if (!fd || *fd < 3 || ::getsockopt(int(*fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return;
    ::fcntl(int(*fd), F_SETFD, FD_CLOEXEC);
    g_run_notices = int(*fd);
}

void RunGroup::tell_helper(int run_folder) const {
    if (g_run_notices < 0 || !claim_.valid()) return;
    (void)send_packet(g_run_notices, {"run", std::to_string(gid_)}, {claim_.get(), run_folder});
}

int RunNotices::make() { return packet_pair(helper_, engine_); }

void RunNotices::engine_ended(bool by_signal, const FileOwner& user) {
    if (!helper_.valid()) return;
    engine_.reset();
    // The engine's end is closed now: every notice is there, and then the end.
    for (;;) {
        Packet notice;
        const int err = receive_packet(helper_.get(), notice);
        if (err == EBADMSG) continue;
        if (err != 0) break;
        if (!by_signal || notice.fields.size() != 2 || notice.fields[0] != "run" || notice.fds.size() != 2) continue;
        const auto gid = lumivor::parse_digits(notice.fields[1], kRunGroupLast);
        if (!gid || *gid < kRunGroupFirst) continue;
        const ActingAsUser as_her(user, RootBack::never);
        // What is left unsettled stays so: nothing else may be done with it here.
        (void)settle_group_beneath(notice.fds[1].get(), gid_t(*gid), user.gid);
    }
    helper_.reset();
}

RootLogFile::~RootLogFile() {
    if (name_.empty()) return;
    file_.reset();
    const ActingAsRoot root;
    const Fd folder = open_root_folder(kRootLogFolder, 0711);
    if (folder.valid()) (void)remove_folder_beneath(folder.get(), name_);
}

uint64_t root_log_bound_for(uid_t user, const std::vector<std::string>& running) {
    uint64_t hers = 0;
    for (const std::string& name : running) {
        long pid = 0;
        unsigned long long since = 0, owner = 0, bound = 0;
        unsigned n = 0;
        int end = 0;
        if (std::sscanf(name.c_str(), "%ld.%llu.%u.%llu.%llu%n", &pid, &since, &n, &owner, &bound, &end) != 5 ||
            size_t(end) != name.size() || owner != user)
            continue;
        hers += std::min<uint64_t>(bound, kRootLogBound);
    }
    return hers >= kRootLogsOfOneUserBound ? 0 : std::min(kRootLogBound, kRootLogsOfOneUserBound - hers);
}

int RootLogFile::make(uid_t reader) {
    const ActingAsRoot root;
    const Fd folder = open_root_folder(kRootLogFolder, 0711);
    if (!folder.valid()) return EACCES;
    // One engine at a time, so that two runs of hers never both take what is left of her share.
    if (::flock(folder.get(), LOCK_EX) != 0) return errno;
    clear_left_over_in(folder.get());
    const uint64_t bound = root_log_bound_for(reader, names_in(folder.get()));
    const std::string name = node_name(g_next_node++) + "." + std::to_string(reader) + "." + std::to_string(bound);
    const int made = ::mkdirat(folder.get(), name.c_str(), 0700) == 0 ? 0 : errno;
    (void)::flock(folder.get(), LOCK_UN);
    if (made != 0) return made;
    name_ = name;
    bound_ = bound;
    Fd run(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run.valid()) return errno;
    Fd file(::openat(run.get(), "photorec.log", O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return errno;
    // Root's alone (its group too, whatever the folder's made it), and hers to read: only root writes.
    if (::fchown(run.get(), 0, 0) != 0 || ::fchown(file.get(), 0, 0) != 0) return errno;
    if (reader != 0) {
        if (int err = set_owner_and_reader_acl(run.get(), kAclRead | kAclWrite | kAclEnter, reader, kAclRead | kAclEnter))
            return err;
        if (int err = set_owner_and_reader_acl(file.get(), kAclRead | kAclWrite, reader, kAclRead)) return err;
    }
    file_ = std::move(file);
    path_ = std::string(kRootLogFolder) + "/" + name + "/photorec.log";
    return 0;
}

std::optional<std::string> confinement_fault_as_root(const Confinement& c) {
    const ActingAsRoot root;
    return confinement_fault(c);
}

int spawn_confined(const SpawnRequest& req, ChildProcess& out) {
    const ActingAsRoot root;
    return spawn(req, out);
}

void clear_left_over_card_nodes() {
    const Fd folder = open_node_folder();
    if (folder.valid()) clear_left_over_in(folder.get());
}

bool card_node_held() {
    std::lock_guard<std::mutex> lock(g_nodes_mutex);
    return !g_own_nodes.empty();
}

void remove_own_card_nodes() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(g_nodes_mutex);
        names.swap(g_own_nodes);
    }
    const ActingAsRoot root;
    for (const auto& name : names) remove_node(name);
}

}  // namespace platform
