#pragma once
// The seccomp program a confined reader of a disk (PhotoRec on the card) runs under, built with
// libseccomp and handed to bubblewrap (`--seccomp`), which loads it last, so that it holds for
// bubblewrap's own waiting first process, its last exec, setpriv and the program after it. It answers
// only what those ask: the calls of a program that reads a disk and writes files are allowed by named
// groups, and every other call is refused with an error the program can go on after (EPERM), never a
// kill. Refused so among them: sockets of every family (a descriptor handed over one leaves the
// confinement, the card's with it), namespaces (a clone with a namespace flag, unshare, setns),
// userfaultfd, perf events, bpf, keyrings, ptrace and the reading of other processes' memory, mounts, and
// every prctl but the few bubblewrap's first process and setpriv ask (so no new name for the process).
// clone3 fails as a call this kernel does not have (ENOSYS), since the filter cannot see its flags: the C
// library then starts threads and processes with clone. A descriptor opened for reading only still
// passes the requests that change a disk rather than its content (detaching or re-pointing a loop
// device, discarding, the read-only flag, raw SCSI commands) and a terminal's typing into itself: every
// ioctl is refused but the few a reader of a disk and a program on a terminal make. Nothing it creates or
// changes gets a set-user or set-group bit, and a call made as another architecture's (i386, x32) is
// refused whole.
#include "platform/fd.h"

namespace platform {

// The compiled program, in a memory file read from its start (bubblewrap reads it to its end). 0 or the
// errno.
[[nodiscard]] int make_reader_filter(Fd& out);

}  // namespace platform
