#pragma once
// The seccomp program a confined reader of a disk (PhotoRec on the card) runs under, built with
// libseccomp and handed to bubblewrap (`--seccomp`), which loads it last, so that it holds for setpriv
// and the program after it. A descriptor opened for reading only still passes the requests that change
// a disk rather than its content (detaching or re-pointing a loop device, discarding, the read-only
// flag, raw SCSI commands) and a terminal's typing into itself: every ioctl is refused but the few a
// reader of a disk and a program on a terminal make. Nothing it creates or changes gets a set-user or
// set-group bit, and a call made as another architecture's (i386, x32), which these rules do not
// describe, ends the process.
#include "platform/fd.h"

namespace platform {

// The compiled program, in a memory file read from its start (bubblewrap reads it to its end). 0 or the
// errno.
[[nodiscard]] int make_reader_filter(Fd& out);

}  // namespace platform
