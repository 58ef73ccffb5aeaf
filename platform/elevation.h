#pragma once
// Whether this process has the rights a raw disk read needs, for whom it uses them, and what that user
// could do themselves.
#include <optional>
#include <string>

#include "platform/files.h"

namespace platform {

// True when running as root (effective user id 0).
bool is_elevated();

// Running as root started through pkexec by a user: that user (PKEXEC_UID, with their primary group),
// who owns what root creates in their folders. Nothing otherwise.
std::optional<FileOwner> invoking_user();

// Whether `user` could open `path` for reading on their own: tried in a child process that takes on
// the user's ids and groups, so every permission on the way counts exactly as the system sees it.
bool user_can_read(const FileOwner& user, const std::string& path);

}  // namespace platform
