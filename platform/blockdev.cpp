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

#include "platform/process.h"

namespace platform {

int open_read_only(const std::string& path, Fd& out) {
    // O_NONBLOCK only for the open itself: a FIFO would otherwise wait for a writer forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    out = std::move(owned);
    return 0;
}

uint64_t device_length(int fd) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes != 0) return bytes;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    // Only a regular file's size is its content; a FIFO, terminal or character device has none.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint32_t accepted_sector_size(uint64_t reported) {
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
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

VolumeSpace space_of(const struct statvfs& vfs) {
    return VolumeSpace{saturating_product(vfs.f_blocks, vfs.f_frsize), saturating_product(vfs.f_bavail, vfs.f_frsize)};
}

// `path` and its parents, nearest first.
std::vector<std::string> path_and_parents(const std::string& path) {
    std::vector<std::string> out;
    for (std::filesystem::path p(path); !p.empty(); p = p.parent_path()) {
        out.push_back(p.string());
        if (p.parent_path() == p) break;
    }
    return out;
}

// What a probe child writes back, in one write (far below PIPE_BUF).
struct SpaceRecord {
    uint64_t found = 0;
    uint64_t total = 0;
    uint64_t free = 0;
};

// The child's whole work. It was forked from a process that may run other threads, so it makes system
// calls only: no allocation, no lock. It keeps no descriptor but `out`, so that, stuck, it holds no
// pipe its parent's reader waits on.
[[noreturn]] void answer_space(int out, const std::vector<const char*>& candidates) {
    if (out > 0) (void)::close_range(0, unsigned(out) - 1, 0);
    (void)::close_range(unsigned(out) + 1, ~0u, 0);
    SpaceRecord r;
    for (const char* name : candidates) {
        struct stat st {};
        if (::lstat(name, &st) != 0) continue;
        struct statvfs vfs {};
        if (::statvfs(name, &vfs) == 0) {
            const VolumeSpace space = space_of(vfs);
            r = SpaceRecord{1, space.total_bytes, space.free_bytes};
        }
        break;
    }
    (void)!::write(out, &r, sizeof r);
    ::_exit(0);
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
    const auto folder = existing_ancestor(path);
    return folder ? volume_space(*folder) : std::nullopt;
}

std::vector<SpaceAnswer> nearest_volume_spaces(const std::vector<std::string>& paths, int timeout_ms) {
    struct Asked {
        pid_t pid = -1;
        Fd answer;  // open until the answer came or time ran out
    };
    std::vector<SpaceAnswer> answers(paths.size());
    std::vector<Asked> asked(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::vector<std::string> names = path_and_parents(paths[i]);
        std::vector<const char*> candidates;
        for (const auto& n : names) candidates.push_back(n.c_str());
        int ends[2];
        pid_t pid = -1;
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            Fd read_end(ends[0]), write_end(ends[1]);
            pid = ::fork();
            if (pid == 0) answer_space(write_end.get(), candidates);
            if (pid > 0) asked[i] = Asked{pid, std::move(read_end)};
        }
        if (pid < 0) answers[i] = SpaceAnswer{true, nearest_volume_space(paths[i])};
    }
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        std::vector<pollfd> waiting;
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
            if (waiting[k].revents == 0) continue;
            SpaceRecord r;
            SpaceAnswer& a = answers[which[k]];
            a.answered = ::read(waiting[k].fd, &r, sizeof r) == ssize_t(sizeof r);
            if (a.answered && r.found) a.space = VolumeSpace{r.total, r.free};
            asked[which[k]].answer.reset();
        }
    }
    // A killed child waiting on a request its file system never took ends at once; one that is stuck
    // past the kill is left to the system.
    for (const Asked& a : asked)
        if (a.pid > 0 && a.answer.valid()) (void)::kill(a.pid, SIGKILL);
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
