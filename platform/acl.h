#pragma once
// POSIX ACLs in the form the kernel keeps them, as a file's system.posix_acl_access (who may do what to
// it) and system.posix_acl_default (what is made in a folder starts with) attributes: read bounded and
// without the ACL library, and one given to a file of root's that one user may read.
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace platform {

enum class AclTag : uint16_t { owner = 0x01, user = 0x02, owning_group = 0x04, group = 0x08, mask = 0x10, others = 0x20 };
enum class AclKind { access, folder_default };

inline constexpr uint16_t kAclRead = 4;
inline constexpr uint16_t kAclWrite = 2;
inline constexpr uint16_t kAclEnter = 1;

struct AclEntry {
    AclTag tag;
    uint16_t perm;  // kAclRead | kAclWrite | kAclEnter
    uint32_t id;    // the user's or group's, for `user` and `group` entries
};

// The entries of the ACL of that kind of what `fd` is open as (an O_PATH descriptor too): none when it
// has none or its file system keeps none. 0 or the errno (EBADMSG for one not in the kernel's form).
[[nodiscard]] int read_acl(int fd, AclKind kind, std::vector<AclEntry>& out);

// Lets user `reader` do `reader_perm` to what `fd` is open as (an ACL entry of her own), its owner do
// `owner_perm`, and nobody else anything (its group and others none). 0 or the errno.
[[nodiscard]] int set_owner_and_reader_acl(int fd, uint16_t owner_perm, uid_t reader, uint16_t reader_perm);

}  // namespace platform
