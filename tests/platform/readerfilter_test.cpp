// The reader filter alone, loaded as bubblewrap loads it into a forked child: what a reader of a disk, a
// writer of files and a program on a terminal ask gets the answer it gets without the filter; every
// other request is refused with an error before it reaches the kernel's work, even on a descriptor that
// would let it through; nothing gets a set-id bit; another architecture's call is refused.
#include "platform/readerfilter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/keyctl.h>
#include <linux/loop.h>
#include <linux/perf_event.h>
#include <linux/seccomp.h>
#include <linux/types.h>
#include <pthread.h>
#include <sched.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/pty.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

using Call = std::function<int()>;  // 0, or the errno of the call

// errno is read straight after the call, before another library call can change it. A failed call
// thus gives a small positive number that fits in an exit status.
int result(long rc) { return rc < 0 ? errno : 0; }

// The terminal's settings given back to it by `request`.
int set_as_they_are(int tty, unsigned long request) {
    // The same buffer goes out and back untouched, so the terminal keeps its settings, and it does
    // not matter that the C library lays out termios differently from the kernel.
    termios t;
    if (::ioctl(tty, TCGETS, &t) != 0) return errno;
    return result(::ioctl(tty, request, &t));
}

// The wait status of a child that ran `call`, under the filter in `filter` (-1: none), and exited with
// what it returned.
int status_of(int filter, const Call& call) {
    // A seccomp filter cannot be taken off again, so it goes on in a forked child and the test
    // process stays unfiltered. What the call changes in its own process, such as dropped
    // capabilities, ends with the child; what it changes in files or devices stays for the next
    // run.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (filter >= 0) {
            // As bubblewrap does: the whole program read, then no new privileges and the filter.
            std::vector<sock_filter> program(size_t(::lseek(filter, 0, SEEK_END)) / sizeof(sock_filter));
            // The lseek above left the offset at the end, and forked processes share that offset,
            // so the read names position 0 itself. The exit codes 200 and 201 lie above Linux's
            // error numbers, which keeps a failed set-up apart from an answer of the call.
            if (::pread(filter, program.data(), program.size() * sizeof(sock_filter), 0) < 0) ::_exit(200);
            // The length counts instructions, not bytes: with 8 bytes to a sock_filter, a filter
            // of 80 bytes has length 10.
            const sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
            // The order matters for a process without CAP_SYS_ADMIN: the kernel takes a filter
            // from it only once no-new-privileges is set.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
                ::_exit(201);
        }
        ::_exit(call());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// What the call ended with in the child: "errno <n>" ("errno 0" when it worked), or "signal <n>".
std::string outcome(int filter, const Call& call) {
    // An exit status keeps eight bits, so a call that returns -1 for a wrong value shows as "errno
    // 255". A filter that killed the caller instead of refusing the call would show as "signal
    // <n>" and match no expected errno.
    const int st = status_of(filter, call);
    return WIFEXITED(st) ? "errno " + std::to_string(WEXITSTATUS(st)) : "signal " + std::to_string(WTERMSIG(st));
}

std::string refused() { return "errno " + std::to_string(EPERM); }

// The child of a raw clone or clone3 that worked ends at once; the parent waits for it.
int new_process(long rc) {
    // Without a stack of its own the new process goes on from here in a copy of the caller's
    // memory, as after fork. It must leave at once, or it would return 0 and carry on as a second
    // copy of the test child.
    if (rc == 0) ::_exit(0);
    if (rc < 0) return errno;
    int status = 0;
    // __WALL waits for the child whatever signal it was told to send at its end; a plain waitpid
    // sees only those that send SIGCHLD.
    return ::waitpid(pid_t(rc), &status, __WALL) == rc ? 0 : errno;
}

// clone3's arguments (<linux/sched.h> clashes with the C library's names).
struct CloneArgs {
    // The kernel reads these by position: eight fields of 8 bytes, 64 in all, which is the size
    // handed to clone3. Their order and width must stay as they are.
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

// Gives a test the compiled filter and a read-only loop device over an image of zeros, so device
// requests have a real block device to act on and no real disk is touched.
class ReaderFilter : public testing::Test {
protected:
    void SetUp() override {
        // Root is needed to attach the loop device, and it also gives a refusal its meaning: for
        // an ordinary user many of these calls would fail with EPERM without the filter.
        SKIP_UNLESS(testsupport::why_no_root());
        SKIP_UNLESS(testsupport::why_no_loop());
        // The descriptor has to be seekable, because status_of learns the program's length by
        // seeking to its end.
        ASSERT_EQ(platform::make_reader_filter(filter_), 0);
        // 8 << 20 is 8388608 bytes. The BLKGETSIZE64 row compares the device's size with the same
        // number, so the two change together.
        testsupport::write_file(t_ / "card.img", std::string(8 << 20, '\0'));
        // LOOP_CHANGE_FD wants a read-only loop device and a new file as large as the old one; the
        // equal sizes keep that request from failing for its size.
        testsupport::write_file(t_ / "other.img", std::string(8 << 20, '\0'));
        card_ = std::make_unique<testsupport::LoopDevice>(t_ / "card.img");
        // The last part of the device's path is its name in sysfs: /dev/loop3 would give
        // /sys/block/loop3.
        sys_ = "/sys/block/" + fs::path(card_->device()).filename().string();
    }

    // The card opened as the reader has it: for reading only.
    int card() const {
        const int fd = ::open(card_->device().c_str(), O_RDONLY | O_CLOEXEC);
        // An ASSERT cannot stand in a function that returns a value, so a failed open is reported
        // here and -1 still goes to the caller, who otherwise owns the descriptor and closes it.
        EXPECT_GE(fd, 0) << card_->device();
        return fd;
    }

    // Members are destroyed in reverse order, so declaring the folder first makes it outlive the
    // loop device whose backing file it holds.
    testsupport::TempDir t_;
    platform::Fd filter_;
    std::unique_ptr<testsupport::LoopDevice> card_;
    std::string sys_;
};

}  // namespace

TEST_F(ReaderFilter, AReadersRequestsGetTheirOwnAnswers) {
    // The Pty has to live as long as the rows use the terminal: once the master side is closed,
    // requests on the slave fail.
    platform::Pty pty;
    ASSERT_EQ(platform::open_pty(24, 80, pty), 0);
    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process.
    const int tty = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    const int disk = card();
    // The rows hold references to disk and tty, so both are closed only after the loop below. A
    // row that checks a value as well returns -1 when the value is wrong.
    const std::vector<std::pair<std::string, Call>> calls = {
        {"BLKGETSIZE64", [&] { uint64_t v; return ::ioctl(disk, BLKGETSIZE64, &v) == 0 && v == 8 << 20 ? 0 : -1; }},
        {"BLKGETSIZE", [&] { unsigned long v; return result(::ioctl(disk, BLKGETSIZE, &v)); }},
        {"BLKSSZGET", [&] { int v; return result(::ioctl(disk, BLKSSZGET, &v)); }},
        {"BLKPBSZGET", [&] { unsigned v; return result(::ioctl(disk, BLKPBSZGET, &v)); }},
        {"BLKBSZGET", [&] { int v; return result(::ioctl(disk, BLKBSZGET, &v)); }},
        {"HDIO_GETGEO", [&] { hd_geometry g; return result(::ioctl(disk, HDIO_GETGEO, &g)); }},
        {"a read", [&] { char b[512]; return ::pread(disk, b, sizeof b, 4096) == 512 ? 0 : errno; }},
        {"TCGETS, TCSETS", [&] { return set_as_they_are(tty, TCSETS); }},
        {"TCSETSW", [&] { return set_as_they_are(tty, TCSETSW); }},
        {"TCSETSF", [&] { return set_as_they_are(tty, TCSETSF); }},
        {"TIOCGWINSZ", [&] { winsize w; return ::ioctl(tty, TIOCGWINSZ, &w) == 0 && w.ws_row == 24 ? 0 : -1; }},
        {"TIOCGPGRP", [&] { pid_t g; return result(::ioctl(tty, TIOCGPGRP, &g)); }},
        {"FIONREAD", [&] { int n; return result(::ioctl(tty, FIONREAD, &n)); }},
        {"chmod without a set-id bit", [&] { return result(::chmod((t_ / "card.img").c_str(), 0640)); }},
        {"a folder without one", [&] {
             const fs::path folder = t_ / "folder";
             // The folder is removed again because the row runs twice on the same disk: left
             // behind, it would make the second mkdir fail with EEXIST and the two answers differ.
             return ::mkdir(folder.c_str(), 0750) == 0 ? result(::rmdir(folder.c_str())) : errno;
         }},
        // PhotoRec names some products only once they are whole.
        {"a product renamed", [&] {
             const fs::path from = t_ / "f0000001", to = t_ / "f0000001_readme.zip";
             testsupport::write_file(from, "PK");
             // The unlink puts the folder back as it was, so the filtered run starts from the same
             // state as the unfiltered one.
             return ::rename(from.c_str(), to.c_str()) == 0 ? result(::unlink(to.c_str())) : errno;
         }},
        {"a process without namespaces", [] { return new_process(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }},
        // What bubblewrap's first process and setpriv ask of prctl once the filter holds.
        {"prctl: dying with the parent", [] { return result(::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0)); }},
        {"prctl: the secure bits and no-new-privileges read", [] {
             // These two return the value they read, which may be above 0, so only a negative
             // result counts as a failure.
             return ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) < 0 || ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) < 0 ? errno : 0;
         }},
        {"prctl: no new privileges", [] { return result(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)); }},
        {"prctl: capabilities kept", [] { return result(::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0)); }},
        {"prctl: the bounding set read and emptied", [] {
             // Reading fails with EINVAL at the number after the kernel's last capability, which
             // ends the loop without a fixed limit. Dropping needs CAP_SETPCAP in the effective
             // set; losing it from the bounding set on the way does not take it from there, so the
             // later drops still work.
             for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
                 if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
             return 0;
         }},
        {"prctl: the ambient set asked about, lowered and cleared", [] {
             return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 0, 0, 0) < 0 ||
                            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, 0, 0, 0) < 0 ||
                            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0
                        ? errno
                        : 0;
         }},
        {"a thread (through clone, clone3 refused)", [] {
             // The C library tries clone3 first and falls back to clone only when told ENOSYS, so
             // threads depend on clone3 being refused with that error and not with EPERM.
             pthread_t thread;
             const auto nothing = [](void*) -> void* { return nullptr; };
             // The pthread functions return the error number itself and leave errno alone, so
             // result() does not fit here.
             if (int err = ::pthread_create(&thread, nullptr, nothing, nullptr)) return err;
             return ::pthread_join(thread, nullptr);
         }},
    };
    for (const auto& [name, call] : calls) {
        // The unfiltered answer is the yardstick and need not be success: TIOCGPGRP on a terminal
        // that is not the caller's controlling one gives ENOTTY, and the filtered run must then
        // give ENOTTY too.
        const std::string unfiltered = outcome(-1, call);
        EXPECT_EQ(outcome(filter_.get(), call), unfiltered) << name;
        EXPECT_NE(unfiltered, refused()) << name << " is refused without the filter too; the row proves nothing";
    }
    ::close(tty);
    ::close(disk);
}

// These rows run only under the filter, since let through they could alter the card: LOOP_CLR_FD
// would detach its image. The sysfs checks at the end show that it kept its state.
TEST_F(ReaderFilter, EveryOtherRequestIsRefusedBeforeItReachesTheDevice) {
    platform::Pty pty;
    ASSERT_EQ(platform::open_pty(24, 80, pty), 0);
    const int tty = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    const int disk = card();
    const int other = ::open((t_ / "other.img").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const std::vector<std::pair<std::string, Call>> calls = {
        {"BLKROSET", [&] { int ro = 0; return result(::ioctl(disk, BLKROSET, &ro)); }},
        // The kernel reads the request's low 32 bits only.
        {"BLKROSET with high bits", [&] { int ro = 0; return result(::ioctl(disk, BLKROSET | (1UL << 32), &ro)); }},
        {"BLKDISCARD", [&] { uint64_t r[2] = {0, 4096}; return result(::ioctl(disk, BLKDISCARD, r)); }},
        {"BLKSECDISCARD", [&] { uint64_t r[2] = {0, 4096}; return result(::ioctl(disk, BLKSECDISCARD, r)); }},
        {"BLKZEROOUT", [&] { uint64_t r[2] = {0, 4096}; return result(::ioctl(disk, BLKZEROOUT, r)); }},
        {"BLKFLSBUF", [&] { return result(::ioctl(disk, BLKFLSBUF, 0)); }},
        {"BLKRRPART", [&] { return result(::ioctl(disk, BLKRRPART, 0)); }},
        {"SG_IO", [&] {
             // The 96 in the command is the size of reply, so the two change together.
             unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0}, reply[96], sense[32];
             sg_io_hdr_t h{};
             h.interface_id = 'S';
             h.dxfer_direction = SG_DXFER_FROM_DEV;
             h.cmd_len = sizeof inquiry;
             h.cmdp = inquiry;
             h.dxfer_len = sizeof reply;
             h.dxferp = reply;
             h.mx_sb_len = sizeof sense;
             h.sbp = sense;
             h.timeout = 1000;
             return result(::ioctl(disk, SG_IO, &h));
         }},
        {"LOOP_CHANGE_FD", [&] { return result(::ioctl(disk, LOOP_CHANGE_FD, other)); }},
        {"LOOP_SET_STATUS64", [&] { loop_info64 i{}; return result(::ioctl(disk, LOOP_SET_STATUS64, &i)); }},
        {"LOOP_CLR_FD", [&] { return result(::ioctl(disk, LOOP_CLR_FD, 0)); }},
        {"TIOCSTI", [&] { char c = 'x'; return result(::ioctl(tty, TIOCSTI, &c)); }},
        {"io_uring", [] { char params[120] = {}; return result(::syscall(SYS_io_uring_setup, 1, params)); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(outcome(filter_.get(), call), refused()) << name;
    ::close(other);
    ::close(tty);
    ::close(disk);
    // LOOP_CHANGE_FD getting through would show other.img here, and LOOP_CLR_FD would leave no
    // backing file to name.
    EXPECT_EQ(testsupport::read_file(sys_ + "/loop/backing_file"), (t_ / "card.img").string() + "\n");
    // The loop device is read-only from the start; BLKROSET with its 0 would have turned this into
    // "0\n".
    EXPECT_EQ(testsupport::read_file(sys_ + "/ro"), "1\n");
}

TEST_F(ReaderFilter, NothingGetsASetIdBit) {
    const fs::path file = t_ / "file";
    testsupport::write_file(file, "x");
    // Rows that create something use a name of their own, so none of them meets a file that
    // another one made.
    const auto at = [&](const char* name) { return (t_ / name).string(); };
    const std::vector<std::pair<std::string, Call>> calls = {
        {"chmod set-uid", [&] { return result(::chmod(file.c_str(), 04755)); }},
        {"chmod set-gid", [&] { return result(::chmod(file.c_str(), 02755)); }},
        {"fchmod", [&] {
             const int fd = ::open(file.c_str(), O_RDONLY);
             // A read-only descriptor is enough, because fchmod asks for ownership of the file and
             // not for write access.
             return result(::fchmod(fd, 02755));
         }},
        {"fchmodat", [&] { return result(::fchmodat(AT_FDCWD, file.c_str(), 06755, 0)); }},
        {"fchmodat2", [&] { return result(::syscall(452, AT_FDCWD, file.c_str(), 02755, 0)); }},
        {"creat", [&] { return result(::creat(at("creat").c_str(), 04755)); }},
        {"open", [&] { return result(::syscall(SYS_open, at("open").c_str(), O_CREAT | O_WRONLY, 02755)); }},
        {"openat", [&] { return result(::openat(AT_FDCWD, at("openat").c_str(), O_CREAT | O_WRONLY, 02755)); }},
        {"openat2", [&] {
             // The mode lies in memory here, and a seccomp filter sees only the argument
             // registers. It cannot tell 02755 from 0755 in this call, so the call has to be
             // refused whatever its mode.
             struct { uint64_t flags, mode, resolve; } how = {O_CREAT | O_WRONLY, 02755, 0};
             return result(::syscall(SYS_openat2, AT_FDCWD, at("openat2").c_str(), &how, sizeof how));
         }},
        {"mknod", [&] { return result(::syscall(SYS_mknod, at("mknod").c_str(), S_IFREG | 04755, 0)); }},
        {"mknodat", [&] { return result(::mknodat(AT_FDCWD, at("mknodat").c_str(), S_IFREG | 02755, 0)); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(outcome(filter_.get(), call), refused()) << name;
    // A second look that does not rely on the returned errors: what the children left in the
    // folder is examined on disk.
    for (const auto& e : fs::directory_iterator(t_.path())) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        // The mask is 06000: a mode of 04755 would leave 04000 and fail, while 0755 leaves 0.
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << e.path();
    }
}

// What neither a reader of a disk nor a writer of files asks, by group, each call made as root would
// make it: refused with an error (clone3, whose flags the filter cannot see, as a call this kernel does
// not have), where without the filter it works or fails for a reason of its own.
TEST_F(ReaderFilter, WhatNoReaderOrWriterAsksIsRefused) {
    const std::string no_such_call = "errno " + std::to_string(ENOSYS);
    // The third member is the answer expected under the filter, which is EPERM except for clone3.
    const std::vector<std::tuple<std::string, Call, std::string>> calls = {
        {"sockets: a Unix socket", [] { return result(::socket(AF_UNIX, SOCK_STREAM, 0)); }, refused()},
        {"sockets: a pair", [] { int sv[2]; return result(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv)); }, refused()},
        {"sockets: netlink", [] { return result(::socket(AF_NETLINK, SOCK_RAW, 0)); }, refused()},
        {"sockets: internet", [] { return result(::socket(AF_INET, SOCK_DGRAM, 0)); }, refused()},
        {"namespaces: unshare", [] { return result(::unshare(CLONE_NEWUSER | CLONE_NEWNET)); }, refused()},
        {"namespaces: clone", [] { return new_process(::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0)); },
         refused()},
        {"namespaces: setns", [] {
             const int ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
             // The process joins the network namespace it is already in, so as root the unfiltered
             // call has nothing to fail on.
             return ns < 0 ? errno : result(::setns(ns, CLONE_NEWNET));
         },
         refused()},
        {"namespaces: clone3", [] {
             // Unlike clone, which takes the exit signal in the low byte of its flags, clone3 has
             // a field for it. The flags themselves sit in memory, out of the filter's sight.
             CloneArgs args{};
             args.flags = CLONE_NEWUSER;
             args.exit_signal = SIGCHLD;
             return new_process(::syscall(SYS_clone3, &args, sizeof args));
         },
         no_such_call},
        {"userfaultfd", [] { return result(::syscall(SYS_userfaultfd, O_CLOEXEC)); }, refused()},
        {"perf events", [] {
             // The kernel checks the size field to know which layout it was given. A software
             // clock needs no hardware counter, so the unfiltered call does not depend on the
             // machine having one.
             perf_event_attr attr{};
             attr.size = sizeof attr;
             attr.type = PERF_TYPE_SOFTWARE;
             attr.config = PERF_COUNT_SW_TASK_CLOCK;
             attr.disabled = 1;
             return result(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
         },
         refused()},
        {"bpf", [] {
             bpf_attr attr{};
             attr.map_type = BPF_MAP_TYPE_ARRAY;
             // An array map takes only 4-byte keys; one entry of 4 bytes makes a small valid map,
             // so the unfiltered call is not turned away for its arguments.
             attr.key_size = attr.value_size = 4;
             attr.max_entries = 1;
             return result(::syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
         },
         refused()},
        {"keyrings: add_key",
         [] { return result(::syscall(SYS_add_key, "user", "reader", "x", 1, KEY_SPEC_PROCESS_KEYRING)); }, refused()},
        {"keyrings: keyctl",
         [] { return result(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1)); }, refused()},
        {"keyrings: request_key",
         [] { return result(::syscall(SYS_request_key, "user", "reader", nullptr, KEY_SPEC_PROCESS_KEYRING)); },
         refused()},
        {"ptrace", [] { return result(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, refused()},
        {"another process's memory", [] {
             // The process reads its own memory through the call meant for others, so the row
             // needs no second process.
             char from[8] = "x", to[8];
             const iovec local{to, sizeof to}, remote{from, sizeof from};
             return result(::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0));
         },
         refused()},
        {"another process's descriptors", [] {
             const long pidfd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
             return pidfd < 0 ? errno : result(::syscall(SYS_pidfd_getfd, pidfd, 0, 0));
         },
         refused()},
        {"mounts: mount", [] { return result(::mount("none", "/nowhere-at-all", "tmpfs", 0, nullptr)); }, refused()},
        {"mounts: the new calls", [] { return result(::syscall(SYS_fsopen, "tmpfs", 0)); }, refused()},
        {"prctl: a new name", [] { return result(::prctl(PR_SET_NAME, "Xorg", 0, 0, 0)); }, refused()},
        // The kernel reads the option's low 32 bits only.
        {"prctl: a new name with high bits", [] { return result(::syscall(SYS_prctl, PR_SET_NAME | (1UL << 32), "Xorg", 0, 0, 0)); },
         refused()},
        {"prctl: dumpable again", [] { return result(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)); }, refused()},
        {"a call no group names", [] { return result(::memfd_create("reader", 0)); }, refused()},
    };
    for (const auto& [name, call, answer] : calls) {
        EXPECT_EQ(outcome(filter_.get(), call), answer) << name;
        // The unfiltered answer may be a failure as long as it is a different one: mounting on the
        // missing folder gives ENOENT (2), which is not EPERM (1).
        EXPECT_NE(outcome(-1, call), answer) << name << " is answered so without the filter; the row proves nothing";
    }
}

#if defined(__x86_64__)
// A kernel without 32-bit x86 calls ends an int 0x80 as a fault, filter or not: there is nothing to
// refuse there, and the row says so rather than failing.
TEST_F(ReaderFilter, AnotherArchitecturesCallIsRefused) {
    // 0x40000000 marks an x32 call. Such a call reports the same architecture as a 64-bit one, so
    // a filter has to look at the number itself to catch it.
    const Call x32 = [] { return result(::syscall(0x40000000 | SYS_getpid)); };
    const Call i386 = [] {
        long rc = 20;  // i386's getpid
        // The number goes in and the answer comes out in the same register, hence "+a". Registers
        // r8 to r11 are listed because this way into the kernel need not preserve them.
        asm volatile("int $0x80" : "+a"(rc) : : "memory", "r8", "r9", "r10", "r11");
        // No C library stands between, so errno is not set: the kernel returns the negated error
        // number, and a refusal's -1 becomes 1, which is EPERM.
        return rc < 0 ? int(-rc) : 0;
    };
    EXPECT_EQ(outcome(filter_.get(), x32), refused()) << "x32";
    // The x32 check above comes first so that it still counts where the i386 half is skipped.
    const std::string unfiltered = outcome(-1, i386);
    if (unfiltered.starts_with("signal "))
        GTEST_SKIP() << "this kernel runs no 32-bit x86 calls (a getpid by int 0x80 ended with " << unfiltered
                     << " without the filter): no i386 call to refuse";
    EXPECT_EQ(outcome(filter_.get(), i386), refused()) << "i386";
}
#endif
