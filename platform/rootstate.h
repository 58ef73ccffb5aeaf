#pragma once
// Root's own folder (LUMIVOR_STATE_DIR), where an engine running as root for a user keeps what she must not
// be able to change: the key that seals what root recorded in her session so that root can later tell its
// own record from one she edited.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

#include "platform/fd.h"

namespace platform {

// The modes a folder of root's may have: its mode bits under `mask` must be `want`.
struct FolderModeRule {
    mode_t mask;
    mode_t want;
};
// Nobody but root may write into it; others may look.
inline constexpr FolderModeRule kOnlyRootWrites{022, 0};
// Exactly as it is made: root's alone, nobody else may even look inside.
inline constexpr FolderModeRule kRootAlone{07777, 0700};

// `name` in the open folder `parent`, made with `mode` when `create` and missing: a real folder owned by
// root whose mode meets `rule`, EPERM when it is not. `parent` AT_FDCWD: `name` is a path the
// administrator set, followed when it is a link; a name inside a folder is never followed. 0 or the
// errno.
[[nodiscard]] int open_root_only_folder(int parent, const char* name, mode_t mode, bool create, FolderModeRule rule,
                                        Fd& out);

// The folder `name` inside it, both made when `create` and missing (open_root_only_folder with
// kOnlyRootWrites).
[[nodiscard]] int open_root_state_folder(const char* name, bool create, Fd& out);

using RootKey = std::array<uint8_t, 32>;

// Root's sealing key, made once from the kernel's random source when `create`; nothing when this process
// is not root, or when the key there is not root's alone (a link, another owner, a mode others may read,
// a wrong size).
std::optional<RootKey> root_key(bool create);

// root_key in the folder `folder` under `name`: for its tests.
std::optional<RootKey> root_key_in(int folder, const char* name, bool create);

}  // namespace platform
