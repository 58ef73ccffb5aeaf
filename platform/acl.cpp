/*
 * Translates between AclEntry values and the bytes of the kernel's ACL attributes: a 4-byte
 * version, then 8 bytes for each entry, holding tag, permissions and id. Reading and writing share
 * the version constant and the little-endian layout, so a change to one direction has to be
 * matched in the other.
 */
#include "platform/acl.h"

#include <errno.h>
#include <sys/xattr.h>

#include <string>

#include "platform/files.h"

namespace platform {

namespace {

constexpr uint32_t kAclVersion = 2;
constexpr uint32_t kNoId = UINT32_MAX;
// The kernel takes no attribute value above 64 KiB.
constexpr size_t kMaxAclBytes = 64 * 1024;

const char* attribute_of(AclKind kind) {
    return kind == AclKind::access ? "system.posix_acl_access" : "system.posix_acl_default";
}

// Little-endian, as the kernel writes and reads the attribute.
uint32_t read_le(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    // Goes from the highest byte down: 02 00 00 00 gives 2.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void put_le(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
}

}  // namespace

int read_acl(int fd, AclKind kind, std::vector<AclEntry>& out) {
    // Emptied first, so a failed call leaves no entries from an earlier one.
    out.clear();
    std::string value(kMaxAclBytes, '\0');
    // By the descriptor's name in /proc, which an O_PATH descriptor has as well.
    const ssize_t n = ::getxattr(held_path(fd).c_str(), attribute_of(kind), value.data(), value.size());
    // Having no ACL, or a file system without them, is success with an empty list.
    if (n < 0) return errno == ENODATA || errno == EOPNOTSUPP ? 0 : errno;
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    // A length of 4 is a header without entries and 28 holds three; 30 would cut an entry short
    // and is refused.
    if (n < 4 || (size_t(n) - 4) % 8 != 0 || read_le(bytes, 4) != kAclVersion) return EBADMSG;
    for (size_t at = 4; at < size_t(n); at += 8)
        out.push_back({AclTag(read_le(bytes + at, 2)), uint16_t(read_le(bytes + at + 2, 2)), read_le(bytes + at + 4, 4)});
    return 0;
}

// The mask caps what a named user's entry grants, so it repeats reader_perm; a smaller one would
// take rights from the reader. The value comes to 4 + 5 * 8 = 44 bytes.
int set_owner_and_reader_acl(int fd, uint16_t owner_perm, uid_t reader, uint16_t reader_perm) {
    // In the kernel's order: by tag, then by id.
    const AclEntry entries[] = {{AclTag::owner, owner_perm, kNoId},
                                {AclTag::user, reader_perm, uint32_t(reader)},
                                {AclTag::owning_group, 0, kNoId},
                                {AclTag::mask, reader_perm, kNoId},
                                {AclTag::others, 0, kNoId}};
    std::string value;
    put_le(value, kAclVersion, 4);
    for (const AclEntry& e : entries) {
        put_le(value, uint32_t(e.tag), 2);
        put_le(value, e.perm, 2);
        put_le(value, e.id, 4);
    }
    // Flags of 0 create the attribute or replace the one there. This goes through the descriptor
    // itself, so unlike read_acl it fails on an O_PATH one.
    return ::fsetxattr(fd, attribute_of(AclKind::access), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

}  // namespace platform
