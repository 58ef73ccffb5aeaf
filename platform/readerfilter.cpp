#include "platform/readerfilter.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

namespace platform {

namespace {

// What the disk's reader asks of it (its size, sector sizes and geometry) and what a program on a
// terminal asks of it (its settings, its size, its process group, the input waiting). Compared on the
// low 32 bits alone, as the kernel reads the request.
constexpr uint32_t kReaderRequests[] = {
    BLKGETSIZE64, BLKGETSIZE, BLKSSZGET, BLKPBSZGET, BLKBSZGET, HDIO_GETGEO,
    TCGETS, TCSETS, TCSETSW, TCSETSF, TIOCGWINSZ, TIOCGPGRP, FIONREAD,
};

// Newer than this system's headers; the same number on every architecture.
constexpr int kFchmodat2 = 452;

// The calls that give a file they create or change a mode, with the place of the mode among their
// arguments: allowed without a set-id bit only. (A new folder takes neither bit from its mode.)
struct ModeCall {
    int nr;
    unsigned mode_arg;
};
const ModeCall kModeCalls[] = {
    {SCMP_SYS(chmod), 1}, {SCMP_SYS(fchmod), 1}, {SCMP_SYS(fchmodat), 2}, {kFchmodat2, 2}, {SCMP_SYS(creat), 1},
    {SCMP_SYS(open), 2},  {SCMP_SYS(openat), 3}, {SCMP_SYS(mknod), 1},    {SCMP_SYS(mknodat), 2},
};

// Calls refused whole: openat2 takes its mode in a structure the filter cannot look into, and io_uring
// opens files and passes commands to devices without any call the filter sees.
const int kRefusedCalls[] = {SCMP_SYS(openat2), SCMP_SYS(io_uring_setup)};

// Above every call number a kernel gives on this architecture (x32's carry a high bit and end the
// process as another architecture's).
constexpr int kLastCall = 1023;

bool has_own_rule(int nr) {
    for (const ModeCall& m : kModeCalls)
        if (m.nr == nr) return true;
    for (int r : kRefusedCalls)
        if (r == nr) return true;
    return nr == SCMP_SYS(ioctl);
}

struct ReleaseFilter {
    void operator()(void* ctx) const { seccomp_release(ctx); }
};

// libseccomp refuses a rule whose action is the default one, so the filter refuses by default and
// allows every call by its number but those above.
int build(scmp_filter_ctx ctx) {
    if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS)) return rc;
    // A tree of comparisons rather than a list: each call passes a handful, not hundreds.
    if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2)) return rc;
    for (int nr = 0; nr <= kLastCall; ++nr)
        if (!has_own_rule(nr))
            if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0)) return rc;
    for (uint32_t request : kReaderRequests) {
        const scmp_arg_cmp is_request = {1, SCMP_CMP_MASKED_EQ, 0xffffffffu, request};
        if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, &is_request)) return rc;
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
    // without the disk's identity or a flushed buffer).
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
