#pragma once
// Whether this process has the rights a raw disk read needs, and for whom it uses them.
#include <optional>

#include "platform/files.h"

namespace platform {

// True when running as root (effective user id 0).
bool is_elevated();

// Running as root started through pkexec by a user: that user (PKEXEC_UID, with their primary group),
// who owns what root creates in their folders. Nothing otherwise.
std::optional<FileOwner> invoking_user();

}  // namespace platform
