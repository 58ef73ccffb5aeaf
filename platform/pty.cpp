#include "platform/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/io.h"

namespace platform {

int open_pty(unsigned rows, unsigned cols, Pty& out) {
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) return errno;
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return errno;
    char name[128];
    if (int rc = ptsname_r(master.get(), name, sizeof name); rc != 0) return rc;
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return errno;
    // Our own copy of the slave keeps the terminal open until the child has it; it must not become
    // the engine's controlling terminal.
    Fd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) return errno;
    out.master = std::move(master);
    out.slave = std::move(slave);
    out.slave_path = name;
    return 0;
}

size_t pty_read(int master, void* buf, size_t size) {
    const ReadOutcome r = read_some(master, buf, size);
    return r.error ? 0 : r.bytes;
}

}  // namespace platform
