// An audit module (LD_AUDIT) for the decoder helpers' tests. The dynamic loader calls la_version before
// it loads any library of the program, so what it writes are the ids and capabilities the program was
// started with, before one instruction of its own or of its libraries ran: its /proc/self/status,
// appended to the file named by FIRST_IDS_REPORT.
#define _GNU_SOURCE  // LAV_CURRENT
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

unsigned la_version(unsigned version) {
    (void)version;
    const char* report = getenv("FIRST_IDS_REPORT");
    if (!report) return LAV_CURRENT;
    const int in = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const int out = open(report, O_WRONLY | O_APPEND | O_CLOEXEC);
    char buf[16384];
    const ssize_t got = in >= 0 ? read(in, buf, sizeof buf) : -1;
    if (out >= 0 && got > 0 && write(out, buf, (size_t)got) != got) buf[0] = 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return LAV_CURRENT;
}
