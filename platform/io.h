#pragma once
// Reads and writes that see a call through: a signal that interrupts read() or write() (EINTR) is
// retried, and a short write is followed by the rest, so that no caller writes its own loop and none
// forgets a case. Like the rest of platform, a failure is the errno; a read also says how much came.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct ReadOutcome {
    size_t bytes = 0;  // bytes placed at the start of the buffer
    int error = 0;     // errno of the call that stopped the loop; 0 when it stopped at the end or full
};

// One read() of up to `size` bytes from where `fd` stands: what it gave (0 bytes at the end of the file).
ReadOutcome read_some(int fd, void* buf, size_t size);

// Reads from where `fd` stands until `size` bytes are in `buf`, a call fails, or the file ends.
ReadOutcome read_full(int fd, void* buf, size_t size);

// Reads at `offset` until `size` bytes are in `buf`, a call fails, or a call returns 0 bytes.
// Offsets past the largest file offset fail with EINVAL.
ReadOutcome pread_full(int fd, void* buf, size_t size, uint64_t offset);

// Reads on from where `fd` stands until `out` holds max_bytes or the file ends. 0 or the errno (what
// came before the failure stays in `out`).
[[nodiscard]] int append_up_to(int fd, uint64_t max_bytes, std::string& out);

// Writes all of `size` bytes from where `fd` stands. 0 or the errno (EIO for a write that took nothing).
[[nodiscard]] int write_fully(int fd, const void* data, size_t size);
[[nodiscard]] inline int write_fully(int fd, std::string_view bytes) { return write_fully(fd, bytes.data(), bytes.size()); }

// Writes all of `size` bytes at `offset`. 0 or the errno (EIO for a write that took nothing).
[[nodiscard]] int pwrite_fully(int fd, const void* data, size_t size, uint64_t offset);

}  // namespace platform
