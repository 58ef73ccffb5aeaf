#include "platform/readerfilter.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace platform {

namespace {

// The calls allowed whole, in groups, each with what asks for it. Taken from what PhotoRec (with the C
// library and ncurses), bubblewrap's waiting first process and last exec, and setpriv call on cards of
// every kind, from the start of a scan to its end, stop and resume, and what a small shell script in its
// place calls.

// Starting a program and ending it: bubblewrap's exec of setpriv and setpriv's of PhotoRec, the C
// library's set-up of a process, bubblewrap's first process waiting for the rest, a stopped PhotoRec
// ending its process group. prctl has rules of its own (kPrctlOptions).
constexpr int kProcessLife[] = {
    SCMP_SYS(execve),     SCMP_SYS(exit),            SCMP_SYS(exit_group),        SCMP_SYS(wait4),
    SCMP_SYS(waitid),     SCMP_SYS(fork),            SCMP_SYS(vfork),             SCMP_SYS(kill),
    SCMP_SYS(tgkill),     SCMP_SYS(tkill),           SCMP_SYS(getpid),            SCMP_SYS(getppid),
    SCMP_SYS(gettid),     SCMP_SYS(getpgrp),         SCMP_SYS(getpgid),           SCMP_SYS(setpgid),
    SCMP_SYS(getsid),     SCMP_SYS(set_tid_address), SCMP_SYS(set_robust_list),   SCMP_SYS(rseq),
    SCMP_SYS(arch_prctl), SCMP_SYS(prlimit64),       SCMP_SYS(getrlimit),         SCMP_SYS(getrusage),
    SCMP_SYS(times),      SCMP_SYS(uname),           SCMP_SYS(sysinfo),           SCMP_SYS(umask),
    SCMP_SYS(futex),      SCMP_SYS(sched_yield),     SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom),
    SCMP_SYS(restart_syscall),
};

// setpriv's change to her ids for good and its emptying of every capability set; once made, they can
// only be asked back.
constexpr int kIds[] = {
    SCMP_SYS(getuid),    SCMP_SYS(geteuid),   SCMP_SYS(getgid),    SCMP_SYS(getegid),   SCMP_SYS(getresuid),
    SCMP_SYS(getresgid), SCMP_SYS(getgroups), SCMP_SYS(setresuid), SCMP_SYS(setresgid), SCMP_SYS(setgroups),
    SCMP_SYS(capget),    SCMP_SYS(capset),
};

// The program's own memory.
constexpr int kMemory[] = {
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(madvise),
};

// PhotoRec's stop on SIGINT, ncurses' handling of the terminal's size, the C library's aborts.
constexpr int kSignals[] = {
    SCMP_SYS(rt_sigaction),  SCMP_SYS(rt_sigprocmask),  SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigsuspend),
    SCMP_SYS(rt_sigpending), SCMP_SYS(rt_sigtimedwait), SCMP_SYS(sigaltstack),  SCMP_SYS(alarm),
    SCMP_SYS(setitimer),     SCMP_SYS(getitimer),       SCMP_SYS(pause),
};

// The clock, where the vDSO does not answer it, and waiting.
constexpr int kTime[] = {
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
    SCMP_SYS(time),          SCMP_SYS(nanosleep),    SCMP_SYS(clock_nanosleep),
};

// Reading the card, the system's files (libraries, ncurses' terminal description) and its own folders,
// and waiting for the terminal's input. Opening has a rule of its own (kModeCalls).
constexpr int kReading[] = {
    SCMP_SYS(read),       SCMP_SYS(pread64),     SCMP_SYS(readv),      SCMP_SYS(preadv),     SCMP_SYS(lseek),
    SCMP_SYS(close),      SCMP_SYS(close_range), SCMP_SYS(dup),        SCMP_SYS(dup2),       SCMP_SYS(dup3),
    SCMP_SYS(fcntl),      SCMP_SYS(fstat),       SCMP_SYS(stat),       SCMP_SYS(lstat),      SCMP_SYS(newfstatat),
    SCMP_SYS(statx),      SCMP_SYS(statfs),      SCMP_SYS(fstatfs),    SCMP_SYS(access),     SCMP_SYS(faccessat),
    SCMP_SYS(faccessat2), SCMP_SYS(readlink),    SCMP_SYS(readlinkat), SCMP_SYS(getdents64), SCMP_SYS(getcwd),
    SCMP_SYS(chdir),      SCMP_SYS(fchdir),      SCMP_SYS(poll),       SCMP_SYS(ppoll),      SCMP_SYS(select),
    SCMP_SYS(pselect6),   SCMP_SYS(pipe),        SCMP_SYS(pipe2),      SCMP_SYS(fadvise64),
};

// Writing what it carves, its log (a pipe) and its resume file: files and folders of its own, named,
// renamed (PhotoRec gives some products their names at the end) and removed.
constexpr int kWriting[] = {
    SCMP_SYS(write),     SCMP_SYS(pwrite64), SCMP_SYS(writev),    SCMP_SYS(pwritev),   SCMP_SYS(ftruncate),
    SCMP_SYS(fallocate), SCMP_SYS(fsync),    SCMP_SYS(fdatasync), SCMP_SYS(mkdir),     SCMP_SYS(mkdirat),
    SCMP_SYS(rename),    SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(unlink),    SCMP_SYS(unlinkat),
    SCMP_SYS(rmdir),     SCMP_SYS(utimensat),
};

constexpr std::span<const int> kAllowedGroups[] = {kProcessLife, kIds, kMemory, kSignals, kTime, kReading, kWriting};

// A new process or thread in namespaces of its own would have every capability there (a new user
// namespace) or leave what the confinement shares. (CLONE_NEWTIME has no place among clone's flags: its
// bit is part of the exit signal there.)
constexpr uint64_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// What the disk's reader asks of it (its size, sector sizes and geometry) and what a program on a
// terminal asks of it (its settings, its size, its process group, the input waiting). Compared on the
// low 32 bits alone, as the kernel reads the request.
constexpr uint32_t kReaderRequests[] = {
    BLKGETSIZE64, BLKGETSIZE, BLKSSZGET, BLKPBSZGET, BLKBSZGET, HDIO_GETGEO,
    TCGETS, TCSETS, TCSETSW, TCSETSF, TIOCGWINSZ, TIOCGPGRP, FIONREAD,
};

// The prctl options asked for once the filter holds: bubblewrap's first process ending with its parent,
// and setpriv reading the secure bits and no-new-privileges, keeping capabilities across its change of
// ids, emptying the bounding set and setting no-new-privileges (PhotoRec asks for none). Compared on the
// low 32 bits alone, as the kernel reads the option. Any other is refused: a new name for the process
// (to pass for another program in her process list), its memory map's description, its dumpability.
constexpr uint32_t kPrctlOptions[] = {
    PR_SET_PDEATHSIG, PR_GET_SECUREBITS, PR_GET_NO_NEW_PRIVS, PR_SET_NO_NEW_PRIVS,
    PR_SET_KEEPCAPS,  PR_CAPBSET_READ,   PR_CAPBSET_DROP,
};
// setpriv's emptying of the ambient set: each capability asked about and lowered, never one raised.
constexpr uint64_t kAmbientRequests[] = {PR_CAP_AMBIENT_IS_SET, PR_CAP_AMBIENT_LOWER, PR_CAP_AMBIENT_CLEAR_ALL};

// Newer than this system's headers; the same number on every architecture.
constexpr int kFchmodat2 = 452;

// The calls that give a file they create or change a mode, with the place of the mode among their
// arguments: allowed without a set-id bit only. (A new folder takes neither bit from its mode.)
// openat2, which takes its mode in a structure the filter cannot look into, is not among them.
struct ModeCall {
    int nr;
    unsigned mode_arg;
};
constexpr ModeCall kModeCalls[] = {
    {SCMP_SYS(chmod), 1}, {SCMP_SYS(fchmod), 1}, {SCMP_SYS(fchmodat), 2}, {kFchmodat2, 2}, {SCMP_SYS(creat), 1},
    {SCMP_SYS(open), 2},  {SCMP_SYS(openat), 3}, {SCMP_SYS(mknod), 1},    {SCMP_SYS(mknodat), 2},
};

struct ReleaseFilter {
    void operator()(void* ctx) const { seccomp_release(ctx); }
};

int build(scmp_filter_ctx ctx) {
    // Another architecture's calls (i386's, x32's) are described by none of these rules: refused as
    // every call the filter does not know is.
    if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM))) return rc;
    // A tree of comparisons rather than a list: each call passes a handful, not a hundred.
    if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2)) return rc;
    for (std::span<const int> group : kAllowedGroups)
        for (int nr : group)
            if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0)) return rc;
    const scmp_arg_cmp no_namespace = {0, SCMP_CMP_MASKED_EQ, kNamespaceFlags, 0};
    if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, &no_namespace)) return rc;
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0)) return rc;
    for (uint32_t request : kReaderRequests) {
        const scmp_arg_cmp is_request = {1, SCMP_CMP_MASKED_EQ, 0xffffffffu, request};
        if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, &is_request)) return rc;
    }
    for (uint32_t option : kPrctlOptions) {
        const scmp_arg_cmp is_option = {0, SCMP_CMP_MASKED_EQ, 0xffffffffu, option};
        if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, &is_option)) return rc;
    }
    for (uint64_t request : kAmbientRequests) {
        const scmp_arg_cmp ambient[] = {{0, SCMP_CMP_MASKED_EQ, 0xffffffffu, PR_CAP_AMBIENT}, {1, SCMP_CMP_EQ, request, 0}};
        if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 2, ambient)) return rc;
    }
    for (const ModeCall& m : kModeCalls) {
        const scmp_arg_cmp no_set_id = {m.mode_arg, SCMP_CMP_MASKED_EQ, S_ISUID | S_ISGID, 0};
        if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, m.nr, 1, &no_set_id)) return rc;
    }
    return 0;
}

}  // namespace

int make_reader_filter(Fd& out) {
    // What no rule allows fails as a request the caller may not make: programs go on without it (PhotoRec
    // without the disk's identity or a flushed buffer, setpriv without the name service's socket).
    const std::unique_ptr<void, ReleaseFilter> ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    if (!ctx) return ENOMEM;
    if (int rc = build(ctx.get())) return -rc;
    Fd file(::memfd_create("reader-filter", MFD_CLOEXEC));
    if (!file.valid()) return errno;
    if (int rc = seccomp_export_bpf(ctx.get(), file.get())) return -rc;
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return errno;
    out = std::move(file);
    return 0;
}

}  // namespace platform
