#pragma once
// Read-only access to source devices and image files, and the space of the volume that holds a path.
// Nothing here ever opens anything for writing: the card is only read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/fd.h"

namespace platform {

// Opens `path` for reading only (never exclusively, so the system and other programs keep full use of
// the device). Returns 0 and sets `out`, or the errno of the failure. A folder is refused with EISDIR,
// as a folder is no device; a FIFO or terminal never blocks the open.
[[nodiscard]] int open_read_only(const std::string& path, Fd& out);

// The device's length: the block device size, else the file size from fstat, else 0.
uint64_t device_length(int fd);

// The logical sector size the block device reports, when it lies in 512..65536; 512 otherwise and for
// anything that is not a block device.
uint32_t device_sector_size(int fd);

// The rule applied to a reported sector size (0 when nothing was reported).
uint32_t accepted_sector_size(uint64_t reported);

// Tells the kernel the descriptor is read front to back, so read-ahead grows.
void advise_sequential(int fd);

struct VolumeSpace {
    uint64_t total_bytes = 0;
    uint64_t free_bytes = 0;  // what an ordinary user may still fill: the blocks kept for root left out
};

// statvfs of `path`: total f_blocks x f_frsize, free f_bavail x f_frsize; nothing when it fails.
std::optional<VolumeSpace> volume_space(const std::string& path);

// True when the name can be looked up (lstat): a dangling link counts as existing.
bool name_exists(const std::string& path);

// The path itself when its name exists, else its nearest existing parent; nothing when none exists.
std::optional<std::string> existing_ancestor(const std::string& path);

// volume_space of the volume holding `path`, measured at its nearest existing ancestor: a folder still to
// be made is judged by the volume it will be made on.
std::optional<VolumeSpace> nearest_volume_space(const std::string& path);

// Questions that may never be answered (a FUSE daemon that stopped, a network file system gone away, a
// card reader stuck in I/O), each asked in a child process of its own, all at once, for at most
// `timeout_ms` in all. `work(i, out)` runs in the child for question i, writes its answer to `out` and
// returns; the child then ends. It keeps no descriptor but `out` and `keep[i]` (-1 for none), so that,
// stuck, it holds no pipe its parent's reader waits on. A child that has not answered by then is killed
// and left (a kill does not always free a process stuck in the kernel), and its answer is nothing, as is
// one longer than `max_bytes`. `started` is false where no child could be started: nothing was asked.
struct ChildAnswer {
    bool started = false;
    std::optional<std::string> bytes;
};
std::vector<ChildAnswer> ask_in_children(size_t count, const std::function<void(size_t, int)>& work,
                                         const std::vector<int>& keep, size_t max_bytes, int timeout_ms);

// How long the engine waits on such questions: one that answers at all does so in milliseconds, even
// under load.
inline constexpr int kAnswerWaitMs = 5000;

// The answer as the `T` a child wrote whole, or nothing.
template <class T>
std::optional<T> answer_as(const ChildAnswer& a) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!a.bytes || a.bytes->size() != sizeof(T)) return std::nullopt;
    T t;
    std::memcpy(&t, a.bytes->data(), sizeof t);
    return t;
}

// What a child (ask_in_children) answered of a volume's space: nothing in `answered` when it did not
// answer in time. Where no child can be started, the volume is asked in the process itself.
struct SpaceAnswer {
    bool answered = false;
    std::optional<VolumeSpace> space;
};

}  // namespace platform
