/*
 * Loops over the POSIX read and write calls, which may move fewer bytes than asked or be
 * interrupted by a signal. Reads at the file position go through read_some, which absorbs EINTR;
 * the positioned calls and the writes retry it themselves. A transfer of 0 bytes ends a read
 * without error but makes a write fail.
 */
#include "platform/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace platform {

ReadOutcome read_some(int fd, void* buf, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return {static_cast<size_t>(n), 0};
        if (errno != EINTR) return {0, errno};
    }
}

ReadOutcome read_full(int fd, void* buf, size_t size) {
    ReadOutcome r;
    char* out = static_cast<char*>(buf);
    while (r.bytes < size) {
        const ReadOutcome some = read_some(fd, out + r.bytes, size - r.bytes);
        r.bytes += some.bytes;
        r.error = some.error;
        // The count survives a failure: 100 bytes followed by EIO gives {100, EIO}.
        if (some.error || some.bytes == 0) break;
    }
    return r;
}

ReadOutcome pread_full(int fd, void* buf, size_t size, uint64_t offset) {
    ReadOutcome r;
    char* out = static_cast<char*>(buf);
    constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    while (r.bytes < size) {
        // The order matters: kMaxOffset - offset would wrap if offset were larger. Subtracting
        // also avoids overflow in offset + r.bytes.
        if (offset > kMaxOffset || r.bytes > kMaxOffset - offset) {
            r.error = EINVAL;
            break;
        }
        const ssize_t n = ::pread(fd, out + r.bytes, size - r.bytes, static_cast<off_t>(offset + r.bytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            break;
        }
        if (n == 0) break;
        r.bytes += static_cast<size_t>(n);
    }
    return r;
}

int append_up_to(int fd, uint64_t max_bytes, std::string& out) {
    char buf[65536];
    while (out.size() < max_bytes) {
        // What `out` already holds counts towards the limit: with 10 bytes in it and max_bytes
        // 100, at most 90 are requested.
        const ReadOutcome r = read_some(fd, buf, std::min<uint64_t>(sizeof buf, max_bytes - out.size()));
        if (r.error) return r.error;
        if (r.bytes == 0) break;
        out.append(buf, r.bytes);
    }
    return 0;
}

int write_fully(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, size would stay the same and the loop might never end.
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int pwrite_fully(int fd, const void* data, size_t size, uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        // pwrite leaves the file position alone, so the offset must advance together with p.
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace platform
