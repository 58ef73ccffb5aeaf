/*
 * Starts a helper with posix_spawn, gathers its output through a pipe, and reaps it. One monotonic
 * deadline, set right after the spawn, covers both the reading and the wait for the exit. The read
 * loop ends at end of output, at the bound, at the deadline or on an error, and the kill flag
 * carries that result on: without it run_helper polls for the exit itself, with it finish kills
 * the group and waits. The remaining functions are independent of this: one limits the calling
 * process, the other finds the program's folder.
 */
#include "platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

extern char** environ;

namespace platform {

namespace {

// Monotonic, so setting the wall clock neither shortens nor stretches a deadline.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reaps the child; kill first when asked. Never signals a pid <= 1.
void finish(pid_t pid, bool kill_group, ChildOutcome& r) {
    // kill with -1 would signal every process the caller may signal, and 0 would mean the caller's
    // own group.
    if (pid <= 1) return;
    // The child is not reaped yet, so its pid, and the group numbered after it, cannot have passed
    // to another process.
    if (kill_group) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    // Blocks until the child ends. On an error other than EINTR the outcome keeps neither an exit
    // code nor a signal.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return;
    }
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
}

}  // namespace

ChildOutcome run_helper(const std::vector<std::string>& argv, uint64_t max_output, int timeout_ms) {
    ChildOutcome r;
    if (argv.empty()) {
        r.spawn_error = EINVAL;
        return r;
    }
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the helper; the copy that dup2 makes on descriptor
    // 1 does not inherit the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.spawn_error = errno;
        return r;
    }
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The engine ignores SIGPIPE and blocks nothing the helper needs: give it default dispositions and
    // an empty mask, and its own group so a kill reaches everything it may have started.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    // Group 0 means a new group numbered like the child's pid, which is what lets finish signal
    // -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without these flags posix_spawn ignores the group, signal defaults and mask set above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The pointers borrow from argv's strings, which outlive the spawn call; the list must end
    // with a null pointer.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held a write end, read would never report the end of the output.
    write_end.reset();
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
        r.spawn_error = rc;
        return r;
    }

    // A zero or negative timeout makes a deadline that has already come, so the first pass of the
    // loop times out.
    const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    char buf[65536];
    bool kill = false;
    for (;;) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            r.timed_out = true;
            kill = true;
            break;
        }
        pollfd p{read_end.get(), POLLIN, 0};
        // One wait lasts at most a second: with 2500 ms left and a silent helper, the waits are
        // about 1000, 1000 and 500 ms.
        const int n = ::poll(&p, 1, int(left > 1000 ? 1000 : left));
        if (n < 0) {
            if (errno == EINTR) continue;
            kill = true;
            break;
        }
        if (n == 0) continue;
        const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            kill = true;
            break;
        }
        if (got == 0) break;  // the helper closed its output: it has ended or is about to
        // Tested before appending, so the piece that crosses the bound is dropped whole. With a
        // bound of 100000, 65536 bytes held and 40000 more read, out stays at 65536; reaching
        // exactly 100000 is allowed.
        if (r.out.size() + uint64_t(got) > max_output) {
            r.overflow = true;
            kill = true;
            break;
        }
        r.out.append(buf, size_t(got));
    }
    read_end.reset();
    if (!kill) {
        // Output is closed; a helper that then hangs instead of exiting still gets its deadline.
        for (;;) {
            int status = 0;
            // WNOHANG returns 0 while the helper still runs, which leaves room to test the
            // deadline every 2 ms.
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                if (WIFEXITED(status)) {
                    r.exited = true;
                    r.exit_code = WEXITSTATUS(status);
                } else if (WIFSIGNALED(status)) {
                    r.signal = WTERMSIG(status);
                }
                return r;
            }
            if (w < 0 && errno != EINTR) return r;
            if (now_ms() >= deadline) {
                r.timed_out = true;
                kill = true;
                break;
            }
            ::usleep(2000);
        }
    }
    // Reached only with kill set. The helper may have exited just before the signal, so timed_out
    // or overflow can stand beside exited.
    finish(pid, kill, r);
    return r;
}

// Each limit is attempted even after an earlier one failed; the result is true only when all four
// were set.
bool limit_this_process(uint64_t address_space, unsigned cpu_seconds) {
    bool ok = true;
    rlimit as{rlim_t(address_space), rlim_t(address_space)};
    ok &= ::setrlimit(RLIMIT_AS, &as) == 0;
    // The soft limit sends SIGXCPU and the hard one, a second later, SIGKILL: 10 seconds gives 10
    // and 11.
    rlimit cpu{rlim_t(cpu_seconds), rlim_t(cpu_seconds) + 1};
    ok &= ::setrlimit(RLIMIT_CPU, &cpu) == 0;
    rlimit none{0, 0};
    ok &= ::setrlimit(RLIMIT_CORE, &none) == 0;
    ok &= ::setrlimit(RLIMIT_FSIZE, &none) == 0;
    return ok;
}

std::optional<std::filesystem::path> own_program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace platform
