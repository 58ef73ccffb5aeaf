#include "engine/card/sessionlock.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <string_view>
#include <system_error>

#include "base/errortext.h"
#include "engine/base/console.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace salvor {

namespace {

constexpr std::string_view kScanHolder = "scan\n";
constexpr std::string_view kPreviewHolder = "preview\n";

std::string holder_of(int fd) {
    char buf[16] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The holder names itself in the file, so that a process that cannot get the lock can tell a running
// scan (refused at once) from another preview (worth waiting for). A preview that only reuses an
// earlier result leaves the folder as it was, so an unchanged name is not written again.
void name_holder(int fd, SessionUser who) {
    const std::string_view text = who == SessionUser::Scan ? kScanHolder : kPreviewHolder;
    if (holder_of(fd) == text) return;
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

lumivor::Result<SessionLock> lock_session(const std::filesystem::path& folder, SessionUser who) {
    const std::string path = (folder / kSessionLockName).string();
    platform::Fd fd;
    if (int err = platform::open_lock_file(path, fd))
        return lumivor::fail(fmt::format("打不开会话锁 {}: {}", path, lumivor::error_text(err)));
    int err = platform::lock_exclusive(fd.get(), false);
    if (err == EWOULDBLOCK) {
        const bool scan_holds = holder_of(fd.get()) == kScanHolder;
        if (who == SessionUser::Scan) return lumivor::fail("这个会话正在被另一个扫描或预览使用，等它结束再续扫");
        if (scan_holds) return lumivor::fail("这个会话的扫描还在进行，等扫描结束再预览");
        out_line("另一个预览正在整理这个会话，等它做完…");
        // Polled rather than blocked in: a wait in flock would outlast Ctrl+C, whose handler only raises
        // the stop flag, and the shell's stop of this preview with it.
        while ((err = platform::lock_exclusive(fd.get(), false)) == EWOULDBLOCK) {
            if (platform::stop_requested()) return lumivor::fail("等另一个预览的时候被中止了，这个会话没有动");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (err) return lumivor::fail(fmt::format("打不开会话锁 {}: {}", path, lumivor::error_text(err)));
    name_holder(fd.get(), who);
    return SessionLock(std::move(fd), who);
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        who_ = other.who_;
    }
    return *this;
}

// A scan that has ended takes its name out before it lets go: left in, it named the next holder, a
// preview that had the lock but had not yet written its own name, and a second preview then refused to
// wait for "a scan still running". Only a scan that was killed leaves its name behind.
void SessionLock::release() {
    if (fd_.valid() && who_ == SessionUser::Scan) (void)!::ftruncate(fd_.get(), 0);
    fd_.reset();
}

}  // namespace salvor
