#pragma once
// Starting, watching and ending outside programs (PhotoRec on a terminal, short helpers on hostile
// files): always an argv array, never a shell, and in a process group of its own, so that one signal
// reaches the program and everything it started and never the engine. Every child is started by
// spawn(); run_helper() is spawn() with a time limit and a bound on what is read back. At the end, what
// the running program knows of itself: its folder, and the limits a helper puts on itself.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"

namespace platform {

struct SpawnRequest {
    std::vector<std::string> argv;  // argv[0] is the program's path, used as given (no PATH search)
    // An open folder the child starts in (entered by its handle, so a rename of its path has no
    // effect); -1: the engine's own working folder.
    int workdir = -1;
    std::vector<std::string> env;   // "NAME=value", set or replacing the inherited value
    std::vector<std::string> unset_env;  // names removed from the inherited environment
    // `env` is the child's whole environment: nothing of the engine's is inherited (a program run for
    // another user must not see the elevated process's variables).
    bool own_env_only = false;
    // On a terminal: the child gets a pseudo-terminal of rows x cols as its standard input and output
    // and controlling terminal, in a session of its own. Otherwise standard input is /dev/null,
    // standard output a pipe, and the child leads a new process group.
    bool terminal = false;
    unsigned rows = 60;
    unsigned cols = 120;
    // Standard error to /dev/null instead of a pipe (take_error() then gives an invalid descriptor):
    // for a child whose complaints nobody reads, which must not block on a full pipe. A descriptor in
    // stdio[2] still takes its place.
    bool discard_error = false;
    // Descriptors the child gets as its descriptors 3, 4, ... in this order (every other one above
    // standard error is closed): the engine's life-line, the file a helper is to read, what a confinement
    // is built from.
    std::vector<int> inherit_fds;
    // A descriptor the child gets after those (as its descriptor 4 at least: 3 is then /dev/null when
    // none is inherited) and only keeps open: a lock that must last as long as the child does, whoever
    // else held it dies first. -1: none.
    int hold_fd = -1;
    // Descriptors the child gets as its standard input, output and error in place of /dev/null and the
    // pipes above (not on a terminal); -1 keeps those. The output or error given is not read back:
    // take_output() or take_error() then gives an invalid descriptor.
    int stdio[3] = {-1, -1, -1};
    // A session of its own, without a controlling terminal, rather than only a process group of its own:
    // for a program that must never ask anything on the terminal the window was started from.
    bool new_session = false;
    // The user whose program the child is from its first instruction: her user and group ids (real,
    // effective and saved) and her groups, no capabilities and none to gain (no-new-privs), taken on by
    // the child itself before its program is loaded, so that a decoder root starts for her never loads a
    // library as root, and no thread of the engine ever has her ids (which would let her signal or limit
    // it). A child that cannot take them on ends before its program runs, and spawn() gives the errno.
    // Needs root. Nothing: the engine's own ids.
    std::optional<FileOwner> as_user;
};

// How a child ended, in the terms of an exit code: the status it exited with; 128 + the signal that
// ended it; or 1 when the engine itself ended it (terminate), the code a forced end always reports.
struct ExitStatus {
    int code = 0;
    int signal = 0;  // the ending signal, 0 when it exited
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;  // never kills: a child that must end is ended on purpose

    pid_t pid() const { return pid_; }

    // Waits up to timeout_ms (negative: for ever) for the child to end, without collecting its status:
    // true once it has ended. Uses the pidfd taken at the start, so it never looks at another process
    // that got the same number.
    bool wait_for_end(int timeout_ms) const;

    // The read ends of the child's standard output (the pty master on a terminal) and standard error;
    // each can be taken once, later calls give an invalid descriptor.
    Fd take_output() { return std::move(out_); }
    Fd take_error() { return std::move(err_); }

    // Without blocking: 1 when the child has ended (`st` set), 0 while it runs, -1 when the check
    // failed (`err` = errno).
    int try_wait(ExitStatus& st, int& err);

    // Blocks until the child has ended; false when the wait failed.
    bool wait(ExitStatus& st);

    // SIGINT to the child's process group (the console break). True when the signal was delivered.
    bool interrupt_group();

    // SIGKILL to every descendant found through /proc (the deepest first), the child itself and its
    // process group; the whole tree is stopped first so that nobody starts anything new meanwhile. The
    // exit code reported afterwards is 1. Does nothing once the child has ended.
    void terminate();

    // True when the child sits in a read of its terminal (standard input): a prompt waits for a key
    // nobody will press.
    bool waiting_for_terminal_input() const;

    bool ended() const { return reaped_.load(); }

private:
    friend int spawn(const SpawnRequest&, ChildProcess&);
    ExitStatus translate(int status) const;

    pid_t pid_ = -1;
    Fd pidfd_;
    Fd out_;
    Fd err_;
    // Set by the thread that collects the status while others wait for the end or ask whether it came.
    std::atomic<bool> reaped_{false};
    bool forced_ = false;
    ExitStatus status_{};
};

// Starts the program. Returns 0, or the errno of the failure (no such program, not executable, ...).
[[nodiscard]] int spawn(const SpawnRequest& req, ChildProcess& out);

// For a child between its start and its program (or its end), with only async-signal-safe system calls:
// makes the calling task `user` for good, her user and group ids (real, effective and saved) and her
// `count` groups, no capabilities and none to gain (no-new-privs). 0 or the errno of the step that failed.
int become_for_good_in_child(const FileOwner& user, const gid_t* groups, size_t count);

// `root` and all its descendants, found through the parent links in <proc_root>/<pid>/stat, parents
// before their children. Never a pid <= 1 and never the calling process.
std::vector<pid_t> process_tree(pid_t root, const std::string& proc_root = "/proc");

// Sends `sig` to every process of process_tree(root). Returns how many were signalled.
size_t signal_process_tree(pid_t root, int sig);

// The running processes (zombies left out) of session `sid`: what is left of a program started on a
// terminal (it leads its own session), whatever their names.
size_t count_session_members(pid_t sid, const std::string& proc_root = "/proc");

// What is left of a program this process started as `started` on a terminal (so leading a session of
// its own), however its processes were handed on since: the members of that session, the children of
// `parent` (the process that started it), and all their descendants. Never a pid <= 1 nor `parent`.
std::vector<pid_t> started_processes(pid_t started, pid_t parent, const std::string& proc_root = "/proc");

// How many of `pids` are running (zombies left out) under the name `image_name`, ASCII case ignored:
// the name the kernel keeps (comm, cut to 15 bytes) or the file name of their argv[0].
size_t count_processes_named(const std::string& image_name, const std::vector<pid_t>& pids,
                             const std::string& proc_root = "/proc");

// Ends the trees of all children of the calling process, each as terminate() ends one: the process
// itself goes on. Returns how many processes were signalled.
size_t end_own_children(const std::string& proc_root = "/proc");

// When process `pid` started, in clock ticks since boot; nothing when no such process runs. A number
// taken again by a later process comes with a later start.
std::optional<uint64_t> process_started_at(pid_t pid, const std::string& proc_root = "/proc");

// Whether a process of that number exists (also one we may not signal).
bool process_exists(pid_t pid);

// Reads both descriptors until each has reached its end, in one poll loop, so that a child filling one
// pipe never stalls while the other is read. `on_data(stream, bytes, size)` gets each piece as it
// comes (stream 1: `out`, 2: `err`; size 0 once, at that stream's end). Returns when both have ended,
// or early (false) once `deadline_ms` milliseconds of the monotonic clock have passed (negative: no
// deadline). Either descriptor may be invalid.
bool drain_streams(const Fd& out, const Fd& err, int64_t deadline_ms,
                   const std::function<void(int stream, const char* bytes, size_t size)>& on_data);

// Milliseconds of the monotonic clock, the base of drain_streams' deadline.
int64_t monotonic_ms();

// ---- A short helper on untrusted input -----------------------------------------------------------

struct HelperOutcome {
    int spawn_error = 0;     // errno when the program could not be started; nothing below is set then
    bool timed_out = false;  // killed because it ran past the time limit
    bool overflow = false;   // killed because it wrote more than the output bound
    bool exited = false;     // ended by exit(); exit_code is valid
    int exit_code = -1;
    int signal = 0;          // the signal that ended it, when it did not exit
    std::string out;         // what it wrote to standard output (at most the bound)
};

// Runs argv[0] (a path) with the arguments argv[1..] through spawn(): its own process group, standard
// input /dev/null, standard error discarded. Collects at most max_output bytes of its standard output
// and waits at most timeout_ms for it to end; past either bound the helper and its group are killed.
HelperOutcome run_helper(const std::vector<std::string>& argv, uint64_t max_output, int timeout_ms);
// The same for a request that also sets the helper's environment or working folder. Its standard error
// is discarded unless the request hands the helper a descriptor of its own for it (stdio[2]), which the
// caller then reads.
HelperOutcome run_helper(SpawnRequest req, uint64_t max_output, int timeout_ms);

// ---- The running program itself ------------------------------------------------------------------

// Caps the calling process itself, for a helper about to read hostile data: address space (bytes),
// CPU time (seconds), no core dumps and no files written (RLIMIT_FSIZE 0; pipes are not files).
// Returns false when a limit could not be set.
bool limit_this_process(uint64_t address_space, unsigned cpu_seconds);

// Puts the calling thread, and every thread and program it starts from now on, behind all other work
// for the processor (the lowest priority) and the disk (the idle class): for work beside PhotoRec that
// must never slow it. Returns false when either could not be set.
bool put_this_thread_behind_others();

// Gives the pages the heap has freed back to the system, so what a finished step freed does not stay
// counted while the next one builds.
void return_freed_heap();

// Bounds what all threads together keep in the heap's per-thread caches of freed blocks, where the heap
// keeps such caches; elsewhere nothing happens.
void bound_thread_caches(size_t bytes);

// The first executable file named `name` in the folders of PATH, as a path run_helper takes.
std::optional<std::string> find_program(const std::string& name);

// The folder holding the running program, if the system tells.
std::optional<std::filesystem::path> own_program_dir();

// The process's file mode creation mask, as the kernel reports it, without setting it to find it out
// (umask() would, for a moment in which another thread's new file got the wrong mode). Nothing when the
// kernel does not say.
std::optional<unsigned> own_umask(const std::string& proc_root = "/proc");

}  // namespace platform
