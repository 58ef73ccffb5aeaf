/*
 * Opens sources for reading and measures them, finds the space of the volume a path lies on, and
 * puts questions that may hang to child processes. The space functions build on each other: the
 * nearest existing ancestor is found first, then statvfs is asked there. The child runner starts
 * its children together, collects their pipes under one deadline, then kills and reaps what is
 * left, so a stuck child costs the caller a bounded wait.
 */
#include "platform/blockdev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/io.h"
#include "platform/process.h"

namespace platform {

int open_read_only(const std::string& path, Fd& out) {
    // O_NONBLOCK only for the open itself: a FIFO would otherwise wait for a writer forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    // Closes the descriptor on each early return below; `out` is left as it was unless everything
    // succeeds.
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // Only O_NONBLOCK is cleared and the other status flags are kept, so later reads block as
    // usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    out = std::move(owned);
    return 0;
}

uint64_t device_length(int fd) {
    uint64_t bytes = 0;
    // A failed request or a length of zero falls through to fstat.
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes != 0) return bytes;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    // Only a regular file's size is its content; a FIFO, terminal or character device has none.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint32_t accepted_sector_size(uint64_t reported) {
    // 4096 is kept; 0, 256 and 131072 all become 512.
    return reported >= 512 && reported <= 65536 ? static_cast<uint32_t>(reported) : 512;
}

uint32_t device_sector_size(int fd) {
    int size = 0;
    if (::ioctl(fd, BLKSSZGET, &size) != 0 || size < 0) return 512;
    return accepted_sector_size(static_cast<uint64_t>(size));
}

void advise_sequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

namespace {

uint64_t saturating_product(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    // Overflow gives the largest value rather than a wrapped, small one that would pass for a
    // nearly full volume.
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

VolumeSpace space_of(const struct statvfs& vfs) {
    return VolumeSpace{saturating_product(vfs.f_blocks, vfs.f_frsize), saturating_product(vfs.f_bavail, vfs.f_frsize)};
}

// `path` and its parents, nearest first.
std::vector<std::string> path_and_parents(const std::string& path) {
    std::vector<std::string> out;
    // "/a/b" gives "/a/b", "/a" and "/"; the relative "a/b" gives "a/b" and "a", then ends on the
    // empty path. The parent of "/" is "/" itself, so without the break below the loop would not
    // end.
    for (std::filesystem::path p(path); !p.empty(); p = p.parent_path()) {
        out.push_back(p.string());
        if (p.parent_path() == p) break;
    }
    return out;
}

// Closes every descriptor but `a` and `b` (either -1 for none).
void close_all_but(int a, int b) {
    // In ascending order the gaps can be closed one after another: 7 and 3 close 0 to 2, 4 to 6,
    // and 8 upwards. A -1 sorts first and is skipped.
    if (a > b) std::swap(a, b);
    unsigned from = 0;
    for (int fd : {a, b}) {
        if (fd < 0) continue;
        // Skips an empty gap; for descriptor 0 the subtraction would otherwise wrap round to the
        // largest number.
        if (unsigned(fd) > from) (void)::close_range(from, unsigned(fd) - 1, 0);
        from = unsigned(fd) + 1;
    }
    (void)::close_range(from, ~0u, 0);
}

}  // namespace

std::optional<VolumeSpace> volume_space(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    return space_of(vfs);
}

bool name_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> existing_ancestor(const std::string& path) {
    for (auto& p : path_and_parents(path))
        if (name_exists(p)) return std::move(p);
    return std::nullopt;
}

std::optional<VolumeSpace> nearest_volume_space(const std::string& path) {
    // A dangling link counts as existing here, but statvfs follows it and fails, so the result is
    // then nothing.
    const auto folder = existing_ancestor(path);
    return folder ? volume_space(*folder) : std::nullopt;
}

std::vector<ChildAnswer> ask_in_children(size_t count, const std::function<void(size_t, int)>& work,
                                         const std::vector<int>& keep, size_t max_bytes, int timeout_ms) {
    struct Asked {
        pid_t pid = -1;
        Fd answer;  // open until the answer ended or time ran out
        std::string bytes;
    };
    std::vector<ChildAnswer> answers(count);
    std::vector<Asked> asked(count);
    for (size_t i = 0; i < count; ++i) {
        int ends[2];
        // On failure this question keeps started = false and the others are still asked.
        if (::pipe2(ends, O_CLOEXEC) != 0) continue;
        // The parent's write end closes when this pass of the loop ends. Were it kept open, the
        // read end would never report the end of the answer.
        Fd read_end(ends[0]), write_end(ends[1]);
        const pid_t pid = ::fork();
        if (pid == 0) {
            close_all_but(write_end.get(), i < keep.size() ? keep[i] : -1);
            // Only the forking thread exists in the child, so `work` must not wait for a lock
            // another thread may have held. The _exit after it skips exit handlers and leaves
            // inherited output buffers unflushed.
            work(i, write_end.get());
            ::_exit(0);
        }
        if (pid < 0) continue;
        answers[i].started = true;
        asked[i].pid = pid;
        asked[i].answer = std::move(read_end);
    }
    // One deadline shared by all the questions, not a fresh wait for each.
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        std::vector<pollfd> waiting;
        // Maps a slot in `waiting` back to its question, as finished ones are left out and the
        // indexes drift apart.
        std::vector<size_t> which;
        for (size_t i = 0; i < asked.size(); ++i)
            if (asked[i].answer.valid()) {
                waiting.push_back({asked[i].answer.get(), POLLIN, 0});
                which.push_back(i);
            }
        const int64_t left = deadline - monotonic_ms();
        if (waiting.empty() || left <= 0) break;
        if (::poll(waiting.data(), waiting.size(), int(left)) < 0 && errno != EINTR) break;
        for (size_t k = 0; k < waiting.size(); ++k) {
            // Also covers a timeout or an interrupted poll, where revents is still 0; the next
            // pass works out the time left again.
            if (waiting[k].revents == 0) continue;
            Asked& a = asked[which[k]];
            char chunk[16384];
            const ssize_t got = ::read(waiting[k].fd, chunk, sizeof chunk);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // With max_bytes = 16, an answer of 16 bytes is kept and a 17th drops it whole.
            if (got > 0 && a.bytes.size() + size_t(got) <= max_bytes) {
                a.bytes.append(chunk, size_t(got));
                continue;
            }
            // Only the end of the pipe makes an answer, so a child that wrote nothing gives an
            // empty string, not nullopt. A child that died midway leaves a partial one, which
            // answer_as refuses by its size.
            if (got == 0) answers[which[k]].bytes = std::move(a.bytes);
            // Takes the child out of later polls; its pid stays for the reaping below.
            a.answer.reset();
            (void)::kill(a.pid, SIGKILL);  // one that said too much is not waited for either
        }
    }
    // A killed child waiting on a request its file system never took ends at once; one that is stuck
    // past the kill is left to the system.
    for (const Asked& a : asked)
        if (a.pid > 0 && a.answer.valid()) (void)::kill(a.pid, SIGKILL);
    // The 200 ms are shared by all children. Once they are used up, each remaining child still
    // gets one waitpid without waiting.
    const int64_t reap_until = monotonic_ms() + 200;
    for (Asked& a : asked) {
        while (a.pid > 0) {
            const pid_t got = ::waitpid(a.pid, nullptr, WNOHANG);
            if (got != 0 || monotonic_ms() >= reap_until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return answers;
}

}  // namespace platform
