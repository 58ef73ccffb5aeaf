#include "platform/lifeline.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/io.h"

namespace platform {

int lifeline_read_end() {
    static int read_end = -1;
    static std::once_flag made;
    std::call_once(made, [] {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        // The write end stays open for the life of the process and is never written to.
        read_end = p[0];
    });
    return read_end;
}

bool watch_lifeline(std::function<void()> on_shell_gone) {
    const char* value = std::getenv(kLifelineVariable);
    if (value == nullptr) return false;
    const bool named = std::string_view(value) == std::to_string(kLifelineDescriptor);
    ::unsetenv(kLifelineVariable);
    if (!named) return false;
    const int fd = kLifelineDescriptor;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::thread([on_shell_gone = std::move(on_shell_gone)] {
        char buf[256];
        for (;;) {
            pollfd p{kLifelineDescriptor, POLLIN, 0};
            const int n = ::poll(&p, 1, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;  // nothing left to watch with; the engine runs on as from a terminal
            // Nobody writes to it, but what comes is read so that only the end counts.
            const ReadOutcome got = read_some(kLifelineDescriptor, buf, sizeof buf);
            if (got.error == EAGAIN) continue;
            if (got.error || got.bytes == 0) break;
        }
        on_shell_gone();
    }).detach();
    return true;
}

}  // namespace platform
