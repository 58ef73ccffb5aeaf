#pragma once
// One writer per session folder at a time. A scan (new or resumed) and the preview's organize step
// each hold an exclusive lock on <session>/session.lock for as long as they change the folder: two
// organize runs would delete carved copies the other is still indexing, and one beside a scan would
// index a file PhotoRec is still writing. The lock goes with the process, however it ends.
#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/fd.h"

namespace salvor {

inline constexpr const char* kSessionLockName = "session.lock";

enum class SessionUser { Scan, Preview };

class SessionLock {
public:
    SessionLock() = default;
    SessionLock(platform::Fd fd, SessionUser who) : fd_(std::move(fd)), who_(who) {}
    SessionLock(SessionLock&&) noexcept = default;
    SessionLock& operator=(SessionLock&& other) noexcept;
    ~SessionLock() { release(); }
    bool held() const { return fd_.valid(); }

private:
    void release();

    platform::Fd fd_;
    SessionUser who_ = SessionUser::Preview;
};

// Takes the session's lock for `who`. A preview that finds another preview holding it waits for it
// (printing one line first) until it is free or a stop is asked for ("等另一个预览的时候被中止了，这个
// 会话没有动"); every other meeting is refused at once:
//   "这个会话的扫描还在进行，等扫描结束再预览" (a preview while the session's scan runs),
//   "这个会话正在被另一个扫描或预览使用，等它结束再续扫" (a resume while anything else holds it),
//   "打不开会话锁 {path}: {system error}".
lumivor::Result<SessionLock> lock_session(const std::filesystem::path& folder, SessionUser who);

}  // namespace salvor
