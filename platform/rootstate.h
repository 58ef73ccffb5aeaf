#pragma once
// Root's own folder (LUMIVOR_STATE_DIR), where an engine running as root for a user keeps what she must not
// be able to change: the key that seals what root recorded in her session so that root can later tell its
// own record from one she edited.
#include <array>
#include <cstdint>
#include <optional>

#include "platform/fd.h"

namespace platform {

// The folder `name` inside it, both made when `create` and missing. Each must be a real folder owned by
// root that nobody else may write into: EPERM when one is not. 0 or the errno.
[[nodiscard]] int open_root_state_folder(const char* name, bool create, Fd& out);

using RootKey = std::array<uint8_t, 32>;

// Root's sealing key, made once from the kernel's random source when `create`; nothing when this process
// is not root, or when the key there is not root's alone (a link, another owner, a mode others may read,
// a wrong size).
std::optional<RootKey> root_key(bool create);

// root_key in the folder `folder` under `name`: for its tests.
std::optional<RootKey> root_key_in(int folder, const char* name, bool create);

}  // namespace platform
