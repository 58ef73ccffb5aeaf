#pragma once
// Pseudo-terminals: a full-screen console program (PhotoRec) paints its screen only on a terminal, so
// it runs on the slave side of one of these while the engine reads the master side.
#include <cstddef>
#include <string>

#include "platform/fd.h"

namespace platform {

struct Pty {
    Fd master;               // stays with the engine
    Fd slave;                // handed to the child; the engine closes its copy after the start
    std::string slave_path;  // /dev/pts/N, for opening it as the child's controlling terminal
};

// Opens a pseudo-terminal of the given size (both ends close-on-exec, the master not a controlling
// terminal of ours). Returns 0, or the errno of the failing call.
[[nodiscard]] int open_pty(unsigned rows, unsigned cols, Pty& out);

// One read from a pty master: the byte count, or 0 at the end of the output. The end is EIO, which
// the master reports once every slave descriptor is closed (the program and all its children gone),
// or any other failure. Interrupted calls are retried.
size_t pty_read(int master, void* buf, size_t size);

}  // namespace platform
