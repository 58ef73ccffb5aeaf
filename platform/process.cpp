#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/ioprio.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/decimal.h"
#include "platform/asuser.h"
#include "platform/io.h"
#include "platform/pty.h"

extern char** environ;

namespace platform {

namespace {

// Straight system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) { return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string read_proc_file(const std::string& path, size_t limit = 4096) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string text;
    (void)append_up_to(fd.get(), limit, text);
    return text;
}

struct ProcStat {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t sid = 0;
    char state = '?';
    std::optional<uint64_t> started_at;  // clock ticks since boot
};

// The first `n` fields of `text` split at single blanks, as the kernel writes its /proc lines; missing
// ones are empty.
std::vector<std::string_view> blank_fields(std::string_view text, size_t n) {
    std::vector<std::string_view> fields(n);
    for (auto& f : fields) {
        const size_t blank = text.find(' ');
        f = text.substr(0, blank);
        text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    }
    return fields;
}

// Parses <proc_root>/<pid>/stat: "pid (comm) state ppid ...", where comm may hold anything, even ")".
bool read_stat(const std::string& proc_root, pid_t pid, ProcStat& st) {
    const std::string text = read_proc_file(proc_root + "/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return false;
    // ") state ppid pgrp session ...": fields 3 to 22 (the start time) of proc(5).
    const auto field = blank_fields(std::string_view(text).substr(close + 2), 20);
    const auto ppid = lumivor::parse_digits(field[1], INT32_MAX);
    const auto sid = lumivor::parse_digits(field[3], INT32_MAX);
    if (field[0].size() != 1 || !ppid || !sid) return false;
    st.pid = pid;
    st.state = field[0][0];
    st.ppid = static_cast<pid_t>(*ppid);
    st.sid = static_cast<pid_t>(*sid);
    st.started_at = lumivor::parse_digits(field[19]);
    return true;
}

std::vector<pid_t> list_pids(const std::string& proc_root) {
    std::vector<pid_t> pids;
    DIR* dir = opendir(proc_root.c_str());
    if (!dir) return pids;
    while (dirent* e = readdir(dir)) {
        const auto v = lumivor::parse_digits(e->d_name, INT32_MAX);
        if (v && *v > 0) pids.push_back(static_cast<pid_t>(*v));
    }
    closedir(dir);
    return pids;
}

// Every process of <proc_root> whose stat could be read.
std::vector<ProcStat> read_table(const std::string& proc_root) {
    std::vector<ProcStat> table;
    for (pid_t p : list_pids(proc_root)) {
        ProcStat st;
        if (read_stat(proc_root, p, st)) table.push_back(st);
    }
    return table;
}

// Appends to `tree` every descendant of the processes in it, each after its parent, through the parent
// links of `table`; never a pid <= 1 nor `left_out` (the calling process).
void add_descendants(const std::vector<ProcStat>& table, pid_t left_out, std::vector<pid_t>& tree) {
    std::multimap<pid_t, pid_t> children;
    for (const ProcStat& st : table) children.emplace(st.ppid, st.pid);
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [lo, hi] = children.equal_range(tree[i]);
        for (auto it = lo; it != hi; ++it) {
            const pid_t c = it->second;
            if (c <= 1 || c == left_out) continue;
            if (std::find(tree.begin(), tree.end(), c) == tree.end()) tree.push_back(c);
        }
    }
}


void record_end(const ExitStatus& st, HelperOutcome& r) {
    if (st.signal != 0) {
        r.signal = st.signal;
    } else {
        r.exited = true;
        r.exit_code = st.code;
    }
}

std::string lower_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        reaped_ = o.reaped_.load();
        forced_ = o.forced_;
        status_ = o.status_;
    }
    return *this;
}

ExitStatus ChildProcess::translate(int status) const {
    ExitStatus st;
    if (WIFEXITED(status)) {
        st.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        st.signal = WTERMSIG(status);
        st.code = forced_ && st.signal == SIGKILL ? 1 : 128 + st.signal;
    }
    return st;
}

int ChildProcess::try_wait(ExitStatus& st, int& err) {
    if (reaped_) {
        st = status_;
        return 1;
    }
    if (pid_ <= 0) {
        err = ECHILD;
        return -1;
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        err = errno;
        return -1;
    }
    if (r == 0) return 0;
    status_ = translate(status);
    reaped_ = true;
    st = status_;
    return 1;
}

bool ChildProcess::wait(ExitStatus& st) {
    if (reaped_) {
        st = status_;
        return true;
    }
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    status_ = translate(status);
    reaped_ = true;
    st = status_;
    return true;
}

bool ChildProcess::interrupt_group() {
    // Once reaped, the number may already belong to somebody else.
    if (pid_ <= 1 || reaped_) return false;
    return kill(-pid_, SIGINT) == 0;
}

bool ChildProcess::wait_for_end(int timeout_ms) const {
    if (reaped_) return true;
    if (pid_ <= 0) return true;
    const int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int slice = 200;
        if (deadline >= 0) {
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0) slice = 0;
            else if (left < slice) slice = int(left);
        }
        if (pidfd_.valid()) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            const int n = ::poll(&p, 1, slice);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        } else {
            // No pidfd (an old kernel): ask without collecting the status.
            siginfo_t info{};
            if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
                return true;
            ::usleep(unsigned(slice) * 1000);
        }
        if (deadline >= 0 && monotonic_ms() >= deadline) return false;
    }
}

namespace {

// Stops the whole tree of `root` first, so nobody starts anything new while it is being ended, then
// ends the descendants before their parents; `root` itself is left to the caller.
size_t kill_descendants(pid_t root) {
    signal_process_tree(root, SIGSTOP);
    const std::vector<pid_t> tree = process_tree(root);
    size_t n = 0;
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
        if (*it != root && kill(*it, SIGKILL) == 0) ++n;
    return n;
}

}  // namespace

void ChildProcess::terminate() {
    if (pid_ <= 1 || reaped_) return;
    // An unreaped child keeps its number, so the /proc walk from it cannot meet a stranger.
    if (wait_for_end(0)) return;
    forced_ = true;
    kill_descendants(pid_);
    if (!pidfd_.valid() || pidfd_signal(pidfd_.get(), SIGKILL) != 0) kill(pid_, SIGKILL);
    kill(-pid_, SIGKILL);
}

size_t end_own_children(const std::string& proc_root) {
    const pid_t self = getpid();
    size_t n = 0;
    for (pid_t p : list_pids(proc_root)) {
        ProcStat st;
        if (p <= 1 || p == self || !read_stat(proc_root, p, st) || st.ppid != self) continue;
        n += kill_descendants(p);
        // Our own unreaped child keeps its number until we collect it.
        if (kill(p, SIGKILL) == 0) ++n;
        kill(-p, SIGKILL);
    }
    return n;
}

bool ChildProcess::waiting_for_terminal_input() const {
    if (pid_ <= 1 || reaped_) return false;
    // The program may run below a launcher (a confinement) that only waits for it: any process of the
    // tree counts. "<syscall number> <arg0> ...": a blocking read of descriptor 0.
    for (pid_t p : process_tree(pid_)) {
        const std::string text = read_proc_file("/proc/" + std::to_string(p) + "/syscall", 512);
        const auto field = blank_fields(text, 2);
        const auto nr = lumivor::parse_digits(field[0]);
        if (!nr || *nr != SYS_read || !field[1].starts_with("0x")) continue;
        if (lumivor::parse_digits(field[1].substr(2), UINT64_MAX, 16) == 0u) return true;
    }
    return false;
}

int become_for_good_in_child(const FileOwner& user, const gid_t* groups, size_t count) {
    // The raw calls: glibc's would signal every thread of the process to change as well, and a child that
    // still shares the engine's memory would so reach into the engine. With no bounding set, nothing
    // inheritable and no-new-privs, no later program of the child gains a capability either.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
    if (::syscall(SYS_setgroups, count, groups) != 0 || ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
        ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0)
        return errno;
    // Root's permitted and effective capabilities went with its ids; the inheritable ones go here.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) != 0) return errno;
    return 0;
}

namespace {

// All a child does between its start and its program, laid out before it starts.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    sigset_t defaults{};  // signals whose action goes back to the default
    bool terminal = false;
    bool new_session = false;
    const char* slave = nullptr;  // the terminal's, with `terminal`
    // What becomes standard input, output and error: -1 is /dev/null (for output: the terminal).
    int in = -1, out = -1, err = -1;
    int workdir = -1;
    const int* keep = nullptr;  // its descriptors 3, 4, ...; -1: /dev/null there
    size_t keep_count = 0;
    const FileOwner* user = nullptr;  // whom it becomes before its program runs; nothing: the engine's ids
    const gid_t* groups = nullptr;
    size_t group_count = 0;
    int error = 0;  // the errno of the step that failed, set by the child
};

// `from` as descriptor `to`, open across the program's start.
int put_at(int from, int to) {
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0 ? 0 : errno;
    return ::dup2(from, to) == to ? 0 : errno;
}

int open_at(const char* path, int flags, int to) {
    const int fd = ::open(path, flags);
    if (fd < 0) return errno;
    if (fd == to) return 0;
    const int err = put_at(fd, to);
    ::close(fd);
    return err;
}

int prepare_child(const ChildPlan& p) {
    // Nothing of the engine's handlers may run here, where the child still shares the engine's memory:
    // every caught signal goes back to its default (signals stay blocked until the program starts).
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa {};
        if (::sigaction(s, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL) continue;
        if (sa.sa_handler == SIG_IGN && !sigismember(&p.defaults, s)) continue;
        sa = {};
        sa.sa_handler = SIG_DFL;
        (void)::sigaction(s, &sa, nullptr);
    }
    int err = 0;
    if (p.terminal) {
        // A new session, then opening the terminal without O_NOCTTY makes it the controlling one.
        if (::setsid() < 0) return errno;
        if ((err = open_at(p.slave, O_RDWR, 0)) != 0 || (err = put_at(0, 1)) != 0) return err;
    } else {
        if ((p.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) return errno;
        if ((err = p.in >= 0 ? put_at(p.in, 0) : open_at("/dev/null", O_RDONLY, 0)) != 0) return err;
        if ((err = put_at(p.out, 1)) != 0) return err;
    }
    if ((err = p.err >= 0 ? put_at(p.err, 2) : open_at("/dev/null", O_WRONLY, 2)) != 0) return err;
    // Before the descriptors are closed: the folder's handle is one of them.
    if (p.workdir >= 0 && ::fchdir(p.workdir) != 0) return errno;
    for (size_t i = 0; i < p.keep_count; ++i) {
        const int to = 3 + int(i);
        if ((err = p.keep[i] >= 0 ? put_at(p.keep[i], to) : open_at("/dev/null", O_RDONLY, to)) != 0) return err;
    }
    if (::syscall(SYS_close_range, 3 + unsigned(p.keep_count), ~0u, 0) != 0) return errno;
    if (p.user && (err = become_for_good_in_child(*p.user, p.groups, p.group_count)) != 0) return err;
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
    ::execve(p.path, p.argv, p.envp);
    return errno;
}

// The child: it shares the engine's memory until its program starts (or it ends), as vfork's does, so
// it makes system calls only. A step that fails is told to the engine and the program never runs.
int child_main(void* arg) {
    auto& plan = *static_cast<ChildPlan*>(arg);
    plan.error = prepare_child(plan);
    ::_exit(127);
}

// Starts the child of `plan`; returns when its program runs (or the child failed and ended). Only a
// child becomes her: no thread of the engine ever takes her ids, so nothing of hers may signal, limit or
// trace the engine while its decoders start. 0 or the errno.
int start_child(ChildPlan& plan, pid_t& pid) {
    // Its own stack: the engine's thread waits meanwhile, but its frames must stay as they are.
    constexpr size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return errno;
    // Blocked, so that no handler of the engine's runs in the child before it has set them back.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    plan.error = 0;
    pid = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_err = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kStack);
    if (clone_err != 0) return clone_err;
    if (plan.error == 0) return 0;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return plan.error;
}

}  // namespace

int spawn(const SpawnRequest& req, ChildProcess& out) {
    if (req.argv.empty()) return EINVAL;

    Pty pty;
    Fd out_r, out_w, err_r, err_w;
    {
        int p[2];
        if (!req.discard_error && req.stdio[2] < 0) {
            if (pipe2(p, O_CLOEXEC) != 0) return errno;
            err_r.reset(p[0]);
            err_w.reset(p[1]);
        }
        if (req.terminal) {
            if (int rc = open_pty(req.rows, req.cols, pty); rc != 0) return rc;
        } else if (req.stdio[1] < 0) {
            if (pipe2(p, O_CLOEXEC) != 0) return errno;
            out_r.reset(p[0]);
            out_w.reset(p[1]);
        }
    }

    // The descriptors a child keeps, from its descriptor 3 on, each first copied above all those
    // numbers, so that none sits where another is to go. -1: /dev/null in that place.
    std::vector<int> keep = req.inherit_fds;
    if (req.hold_fd >= 0) {
        if (keep.empty()) keep.push_back(-1);
        keep.push_back(req.hold_fd);
    }
    std::vector<Fd> copies;
    for (int& fd : keep) {
        if (fd < 0) continue;
        copies.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 3 + int(keep.size())));
        if (!copies.back().valid()) return errno;
        fd = copies.back().get();
    }

    // The environment and arguments, made here: the child allocates nothing.
    std::vector<std::string> envs;
    for (char** e = req.own_env_only ? nullptr : environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (std::find(req.unset_env.begin(), req.unset_env.end(), name) != req.unset_env.end()) continue;
        const bool replaced = std::any_of(req.env.begin(), req.env.end(), [&](const std::string& o) {
            return std::string_view(o).substr(0, o.find('=')) == name;
        });
        if (!replaced) envs.emplace_back(entry);
    }
    envs.insert(envs.end(), req.env.begin(), req.env.end());
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = req.argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    ChildPlan plan;
    plan.path = args[0].c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    // The engine ignores SIGPIPE and catches the interrupts; the child starts with the defaults.
    sigemptyset(&plan.defaults);
    for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&plan.defaults, s);
    plan.terminal = req.terminal;
    plan.new_session = req.new_session;
    plan.slave = pty.slave_path.c_str();
    plan.in = req.stdio[0];
    plan.out = req.stdio[1] >= 0 ? req.stdio[1] : out_w.get();
    plan.err = req.stdio[2] >= 0 ? req.stdio[2] : req.discard_error ? -1 : err_w.get();
    plan.workdir = req.workdir;
    plan.keep = keep.data();
    plan.keep_count = keep.size();
    // Looked up here: the child only makes system calls.
    std::vector<gid_t> groups;
    if (req.as_user) {
        groups = groups_of(*req.as_user);
        plan.user = &*req.as_user;
        plan.groups = groups.data();
        plan.group_count = groups.size();
    }

    pid_t pid = -1;
    if (int rc = start_child(plan, pid); rc != 0) return rc;

    // Our copies of the child's ends go now, so the end of its output shows as the end of ours.
    pty.slave.reset();
    out_w.reset();
    err_w.reset();

    ChildProcess child;
    child.pid_ = pid;
    // Taken before anyone could collect the child, so it names this process and no later one.
    child.pidfd_.reset(open_pidfd(pid));
    child.out_ = req.terminal ? std::move(pty.master) : std::move(out_r);
    child.err_ = std::move(err_r);
    out = std::move(child);
    return 0;
}

std::vector<pid_t> process_tree(pid_t root, const std::string& proc_root) {
    std::vector<pid_t> tree;
    if (root <= 1 || root == getpid()) return tree;
    tree.push_back(root);
    add_descendants(read_table(proc_root), getpid(), tree);
    return tree;
}

std::vector<pid_t> started_processes(pid_t started, pid_t parent, const std::string& proc_root) {
    const std::vector<ProcStat> table = read_table(proc_root);
    std::vector<pid_t> found;
    for (const ProcStat& st : table)
        if (st.pid > 1 && st.pid != parent && ((started > 1 && st.sid == started) || st.ppid == parent))
            found.push_back(st.pid);
    add_descendants(table, parent, found);
    return found;
}

size_t signal_process_tree(pid_t root, int sig) {
    size_t n = 0;
    for (pid_t p : process_tree(root))
        if (p > 1 && kill(p, sig) == 0) ++n;
    return n;
}

size_t count_session_members(pid_t sid, const std::string& proc_root) {
    if (sid <= 1) return 0;
    size_t count = 0;
    for (pid_t p : list_pids(proc_root)) {
        ProcStat st;
        if (read_stat(proc_root, p, st) && st.sid == sid && st.state != 'Z' && st.state != 'X') ++count;
    }
    return count;
}

size_t count_processes_named(const std::string& image_name, const std::vector<pid_t>& pids, const std::string& proc_root) {
    const std::string want = lower_ascii(image_name);
    if (want.empty()) return 0;
    const std::string want_comm = want.substr(0, 15);
    size_t count = 0;
    for (pid_t p : pids) {
        ProcStat st;
        if (!read_stat(proc_root, p, st) || st.state == 'Z' || st.state == 'X') continue;
        const std::string dir = proc_root + "/" + std::to_string(p);
        std::string comm = read_proc_file(dir + "/comm", 64);
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        bool match = lower_ascii(comm) == want_comm;
        if (!match) {
            const std::string cmdline = read_proc_file(dir + "/cmdline", 4096);
            const std::string arg0 = cmdline.substr(0, cmdline.find('\0'));
            const size_t slash = arg0.find_last_of('/');
            match = lower_ascii(slash == std::string::npos ? arg0 : arg0.substr(slash + 1)) == want;
        }
        if (match) ++count;
    }
    return count;
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::optional<uint64_t> process_started_at(pid_t pid, const std::string& proc_root) {
    ProcStat st;
    if (!read_stat(proc_root, pid, st) || st.state == 'Z' || st.state == 'X') return std::nullopt;
    return st.started_at;
}

bool process_exists(pid_t pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

bool drain_streams(const Fd& out, const Fd& err, int64_t deadline_ms,
                   const std::function<void(int stream, const char* bytes, size_t size)>& on_data) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int open_count = int(out.valid()) + int(err.valid());
    std::vector<char> buf(65536);
    while (open_count > 0) {
        int wait = -1;
        if (deadline_ms >= 0) {
            const int64_t left = deadline_ms - monotonic_ms();
            if (left <= 0) return false;
            wait = int(left > 1000 ? 1000 : left);
        }
        const int n = ::poll(fds, 2, wait);  // a negative fd is skipped by poll
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ReadOutcome got = read_some(fds[i].fd, buf.data(), buf.size());
            if (got.error == EAGAIN) continue;
            if (got.error || got.bytes == 0) {
                fds[i].fd = -1;
                --open_count;
                on_data(i + 1, buf.data(), 0);
                continue;
            }
            on_data(i + 1, buf.data(), got.bytes);
        }
    }
    return true;
}

HelperOutcome run_helper(const std::vector<std::string>& argv, uint64_t max_output, int timeout_ms) {
    SpawnRequest req;
    req.argv = argv;
    return run_helper(std::move(req), max_output, timeout_ms);
}

HelperOutcome run_helper(SpawnRequest req, uint64_t max_output, int timeout_ms) {
    HelperOutcome r;
    // Nobody reads a helper's complaints, and a pipe nobody drains would stall a chatty one; a caller
    // that reads them gives the helper a descriptor of its own for them (stdio[2]).
    req.discard_error = true;
    ChildProcess child;
    if (int rc = spawn(req, child); rc != 0) {
        r.spawn_error = rc;
        return r;
    }
    Fd out = child.take_output();

    const int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    char buf[65536];
    bool give_up = false;
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            r.timed_out = true;
            give_up = true;
            break;
        }
        pollfd p{out.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, int(left > 1000 ? 1000 : left));
        if (n < 0) {
            if (errno == EINTR) continue;
            give_up = true;
            break;
        }
        if (n == 0) continue;
        const ReadOutcome got = read_some(out.get(), buf, sizeof buf);
        if (got.error == EAGAIN) continue;
        if (got.error) {
            give_up = true;
            break;
        }
        if (got.bytes == 0) break;  // the helper closed its output: it has ended or is about to
        if (r.out.size() + got.bytes > max_output) {
            r.overflow = true;
            give_up = true;
            break;
        }
        r.out.append(buf, got.bytes);
    }
    out.reset();
    if (!give_up) {
        // Output is closed; a helper that then hangs instead of exiting still gets its deadline.
        for (;;) {
            ExitStatus st;
            int err = 0;
            const int w = child.try_wait(st, err);
            if (w == 1) {
                record_end(st, r);
                return r;
            }
            if (w < 0) return r;
            if (monotonic_ms() >= deadline) {
                r.timed_out = true;
                break;
            }
            ::usleep(2000);
        }
    }
    child.terminate();
    ExitStatus st;
    if (child.wait(st)) record_end(st, r);
    return r;
}

bool limit_this_process(uint64_t address_space, unsigned cpu_seconds) {
    bool ok = true;
    rlimit as{rlim_t(address_space), rlim_t(address_space)};
    ok &= ::setrlimit(RLIMIT_AS, &as) == 0;
    rlimit cpu{rlim_t(cpu_seconds), rlim_t(cpu_seconds) + 1};
    ok &= ::setrlimit(RLIMIT_CPU, &cpu) == 0;
    rlimit none{0, 0};
    ok &= ::setrlimit(RLIMIT_CORE, &none) == 0;
    ok &= ::setrlimit(RLIMIT_FSIZE, &none) == 0;
    return ok;
}

bool put_this_thread_behind_others() {
    // Both are kept per thread by the kernel and handed on to what the thread starts.
    const auto self = id_t(::syscall(SYS_gettid));
    const bool nice = ::setpriority(PRIO_PROCESS, self, 19) == 0;
    const bool idle =
        ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, self, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) == 0;
    return nice && idle;
}

// Defined where the program is linked with the thread-caching allocator, which then serves every
// allocation and keeps its own free pages.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));

void return_freed_heap() {
    if (MallocExtension_ReleaseFreeMemory)
        MallocExtension_ReleaseFreeMemory();
    else
        ::malloc_trim(0);
}

void bound_thread_caches(size_t bytes) {
    if (MallocExtension_SetNumericProperty)
        MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", bytes);
}

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (name.empty() || name.find('/') != std::string::npos || !path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty entry would mean the working folder, which is never searched.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = std::string(dir) + "/" + name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::filesystem::path> own_program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::optional<unsigned> own_umask(const std::string& proc_root) {
    std::string status;
    Fd fd(::open((proc_root + "/self/status").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    char buf[4096];
    for (ReadOutcome r; (r = read_some(fd.get(), buf, sizeof buf)).bytes > 0 && status.size() < (1u << 20);)
        status.append(buf, r.bytes);
    const size_t at = status.find("\nUmask:\t");
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + 8, end = status.find('\n', from);
    const auto mask = lumivor::parse_digits(std::string_view(status).substr(from, end - from), 0777, 8);
    return mask ? std::optional<unsigned>(unsigned(*mask)) : std::nullopt;
}

}  // namespace platform
