#pragma once
// Whether this process has the rights a raw disk read needs.

namespace platform {

// True when running as root (effective user id 0).
bool is_elevated();

}  // namespace platform
