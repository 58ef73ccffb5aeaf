// A PhotoRec a card took over, run in PhotoRec's place with PhotoRec's arguments (the card is the
// seventh): it asks its card descriptor for everything but reading, a loop device's detaching and
// re-pointing to a file of its own included, and tries to leave set-id files where it works. Each try
// is written to taken-over.txt in its working folder as "<what> <errno name>" ("<what> done" when it
// worked).
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) return 2;
    g_report = std::fopen("taken-over.txt", "w");
    if (!g_report) return 2;
    const int card = ::open(argv[7], O_RDONLY | O_CLOEXEC);
    if (card < 0) return 2;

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
