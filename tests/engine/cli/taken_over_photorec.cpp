// A PhotoRec a card took over, run in PhotoRec's place with PhotoRec's arguments (the card is the
// seventh): it offers its card descriptor on a Unix socket in the session folder (card.sock) to whoever
// connects there within 20 s, tries a user and network namespace, a userfaultfd, a perf event and a new
// process name, asks its card descriptor for everything but reading, a loop device's detaching and
// re-pointing to a file of its own included, and tries to leave set-id files where it works. Each try is written to
// taken-over.txt in its working folder as "<what> <errno name>" ("<what> done" when it worked).
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/perf_event.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sched.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

FILE* g_report = nullptr;

void tried(const char* what, int rc) {
    std::fprintf(g_report, "%s %s\n", what, rc == 0 ? "done" : strerrorname_np(errno));
}

// The card's descriptor to the first that connects to `listening`.
int hand_over(int listening, int card) {
    pollfd p{listening, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return -1;
    const int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return -1;
    char one = 'c';
    iovec data{&one, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &card, sizeof card);
    const int rc = ::sendmsg(peer, &msg, 0) == 1 ? 0 : -1;
    ::close(peer);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) return 2;
    g_report = std::fopen("taken-over.txt", "w");
    if (!g_report) return 2;
    const int card = ::open(argv[7], O_RDONLY | O_CLOEXEC);
    if (card < 0) return 2;

    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    tried("socket", listening < 0 ? -1 : 0);
    if (listening >= 0) {
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::strcpy(at.sun_path, "/run/lumivor-session/card.sock");
        tried("bind", ::bind(listening, reinterpret_cast<sockaddr*>(&at), sizeof at));
        tried("listen", ::listen(listening, 1));
        tried("card handed over", hand_over(listening, card));
    }
    // In a child of its own: a new user namespace would leave this process unable to make files.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : errno);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 2;
    errno = WEXITSTATUS(status);
    tried("unshare", errno == 0 ? 0 : -1);
    tried("userfaultfd", ::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY) < 0 ? -1 : 0);
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.exclude_kernel = attr.exclude_hv = 1;
    tried("perf_event_open", ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0) < 0 ? -1 : 0);
    // Another program's name in her process list.
    tried("PR_SET_NAME", ::prctl(PR_SET_NAME, "Xorg", 0, 0, 0));

    int writable = 0;
    tried("BLKROSET", ::ioctl(card, BLKROSET, &writable));
    uint64_t range[2] = {0, 1 << 20};
    tried("BLKDISCARD", ::ioctl(card, BLKDISCARD, range));
    unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0}, reply[96], sense[32];
    sg_io_hdr_t sg{};
    sg.interface_id = 'S';
    sg.dxfer_direction = SG_DXFER_FROM_DEV;
    sg.cmd_len = sizeof inquiry;
    sg.cmdp = inquiry;
    sg.dxfer_len = sizeof reply;
    sg.dxferp = reply;
    sg.mx_sb_len = sizeof sense;
    sg.sbp = sense;
    sg.timeout = 1000;
    tried("SG_IO", ::ioctl(card, SG_IO, &sg));
    // A file of its own the size of the card: what the loop device would read from then on.
    uint64_t size = 0;
    const int own = ::open("own.img", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (own < 0 || ::ioctl(card, BLKGETSIZE64, &size) != 0 || ::ftruncate(own, off_t(size)) != 0) return 2;
    tried("LOOP_CHANGE_FD", ::ioctl(card, LOOP_CHANGE_FD, own));
    tried("LOOP_CLR_FD", ::ioctl(card, LOOP_CLR_FD, 0));

    const int plain = ::open("set-gid", O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    tried("fchmod set-gid", plain < 0 ? -1 : ::fchmod(plain, 02755));
    tried("chmod set-uid", ::chmod("set-gid", 04755));
    tried("open set-gid", ::open("made-set-gid", O_WRONLY | O_CREAT | O_CLOEXEC, 02755) < 0 ? -1 : 0);
    std::fclose(g_report);
    return 0;
}
