#pragma once
// What the page sends is checked before it reaches a root engine: a device is \\.\PhysicalDriveN, a
// session is a real session folder inside a work folder this program planned, a destination is one it
// planned or exported to.
#include <optional>
#include <string>

#include "shell/commands/targetplan.h"

namespace shell {

inline constexpr const char* kNoSuchSession = "找不到上次的扫描会话（可能被清理掉了）";

// Why `session` is no session to work on: kNoSuchSession, or, when the work folder this program planned
// for it is gone as a whole, the disk that holds it was unplugged: nothing was cleaned, and plugging the
// disk back in brings the session back ("所在的盘不见了", which the page offers 重试 for).
std::string no_session_text(const std::string& session, const PlannedPlaces& places);

// The session's real path, when it is an absolute existing folder (not a link) holding a regular
// session.json, directly inside a planned work folder.
std::optional<std::string> checked_session(const std::string& session, const PlannedPlaces& places);

}  // namespace shell
