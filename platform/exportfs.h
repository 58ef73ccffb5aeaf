#pragma once
// What an export needs from the system beyond plain reads: where a destination folder's file system
// really stores its bytes (so a destination on the card can be refused however the card is attached),
// and file operations inside the destination that never overwrite, never follow a planted link and
// prove a written file from the device rather than from the page cache.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/roots.h"

namespace platform {

// ---- Where a file system stores its bytes ----

// The mount that holds `path`: among the mounts whose mount point contains the path (compared on the
// canonical path, component by component), those of the path's own file system (st_dev) win, then the
// longest mount point, then the later mount. Nothing when no mount contains it.
struct MountPlace {
    std::string mount_point;
    std::string device;  // kernel name of the mounted block device; empty for tmpfs, overlay, NFS, ...
    std::string fstype;
};
std::optional<MountPlace> mount_of_path(const std::string& path, const SystemRoots& roots = system_roots());

// Everything a block device's data lives on: the device itself, the whole disk of a partition, every
// member of a device-mapper or md device, and for a loop device its backing: a block device (followed
// in turn) or a file. A backing file is named by its identity ("file:<st_dev>:<st_ino>", or
// "path:<backing path>" when it cannot be examined); with `follow_files` the block devices of the file
// system that holds the file are followed too, since writing into the file writes there.
// Devices are listed in discovery order (the device first, its first member before later ones).
struct StorageReach {
    std::vector<std::string> devices;  // kernel names
    std::vector<std::string> files;    // backing file identities
};
StorageReach storage_reach(const std::string& device_name, bool follow_files,
                           const SystemRoots& roots = system_roots());

// Where the data of a source lives: a block device node (any path that is one) as storage_reach without
// following files; an ordinary file as its own identity. Empty for anything else.
StorageReach source_reach(const std::string& path, const SystemRoots& roots = system_roots());

// True when the two share a device or a backing file.
bool reaches_overlap(const StorageReach& a, const StorageReach& b);

// True when writing under `existing_path` writes onto the storage the source at `source_path` lives
// on: the file system holding the path is mounted from the source, from a partition of it, or from a
// loop device over it or over its image file.
bool path_stores_on_source(const std::string& existing_path, const std::string& source_path);

// ---- Files inside a destination folder ----

// The folder itself, opened for lookups (links to folders are followed: the caller checked the place
// it leads to). Returns 0 or the errno.
[[nodiscard]] int open_folder(const std::string& path, Fd& out);

// The folder at the absolute `path`, entered from "/" one component at a time without following a
// link: ELOOP for a link anywhere on the way, ENOTDIR for anything else that is not a folder. Missing
// folders are created (0755) when `create`. Whatever is swapped in along the path, the folder held is
// one that the path leads to with no link in it. 0 or the errno (EINVAL for a relative path).
[[nodiscard]] int open_folder_no_links(const std::string& path, bool create, Fd& out);

// st_dev of an open descriptor, comparable with the device numbers of mountinfo ("maj:min").
std::optional<std::string> device_of(int fd);

// 0 when the calling process may create entries in the folder, else the errno (EROFS on a read-only
// mount, EACCES, ENOENT, ...). Creates nothing.
[[nodiscard]] int probe_folder_writable(const std::string& path);

// A new regular file `name` (one path component) in the folder, opened for writing and for reading
// back what was written: O_EXCL and O_NOFOLLOW, so an existing file, folder or link of that name is
// never opened or replaced (EEXIST). Returns 0 or the errno.
[[nodiscard]] int create_new_file(int folder_fd, const std::string& name, Fd& out);

// A regular file in the folder that has no name yet (O_TMPFILE), opened for writing and reading back:
// nothing can open it by a path until link_unnamed_file gives it one, and closed without a name it is
// gone. 0, the errno, or EOPNOTSUPP when the folder's file system makes no such files (older kernels
// answer EISDIR; both come back as EOPNOTSUPP).
[[nodiscard]] int create_unnamed_file(int folder_fd, Fd& out);

// Gives the unnamed file `fd` the name `name` (one path component) in the folder, never replacing an
// entry of that name (EEXIST). The link goes through /proc/self/fd with the calling thread's own
// file-system identity, so a thread acting as the user needs no right she lacks. 0 or the errno.
[[nodiscard]] int link_unnamed_file(int fd, int folder_fd, const std::string& name);

// Makes the written bytes durable and drops them from the page cache, so that a later read of the file
// comes from the device. 0 or the errno of the flush.
[[nodiscard]] int flush_and_forget(int fd);

// Starts writing the dirty pages of `length` bytes of the file from `offset` (0: to its end) to the
// device without waiting for them: a later flush then finds less to do.
void start_writeback(int fd, uint64_t offset = 0, uint64_t length = 0);

// Waits until `length` bytes of the file from `offset` are written to the device, then drops them from
// the page cache, so that a writer takes the same memory again for what it writes next. Not a flush:
// neither the device's own cache nor the file's size is made durable. 0 or the errno of a failed write
// of those pages, which a later flush of the same descriptor no longer reports.
[[nodiscard]] int settle_and_forget(int fd, uint64_t offset, uint64_t length);

// Makes the folder's entries (names created or renamed in it) durable. 0 or the errno.
[[nodiscard]] int flush_folder(int folder_fd);

// Drops the clean pages of `length` bytes of the file from `offset` (0: to its end) from the page cache
// (after a flush), so that the next read of them comes from the device.
void forget_pages(int fd, uint64_t offset = 0, uint64_t length = 0);

// Starts reading `length` bytes of the file from `offset` (0: to its end) into the page cache without
// waiting for them.
void read_ahead(int fd, uint64_t offset = 0, uint64_t length = 0);

// Moves the file's position back to its start: 0 or the errno.
[[nodiscard]] int rewind_file(int fd);

// Opens base/rel (components separated by "/") for reading, where every folder on the way and the file
// itself must be real (no links) and the file a regular file; 0 or the errno (ELOOP for a link).
[[nodiscard]] int open_regular_beneath(const std::string& base, const std::string& rel, Fd& out);
// The same below the open folder `base`.
[[nodiscard]] int open_regular_beneath(int base, const std::string& rel, Fd& out);

// Removes `name` from the folder (a file; never what a link points to). 0 or the errno; ENOENT when
// nothing of that name was there.
[[nodiscard]] int remove_file(int folder_fd, const std::string& name);

// Renames `from` to `to` within the folder, never replacing an entry named `to` (EEXIST); 0 or the errno.
// Where the file system cannot rename that way, `to` is made a second name of the file and `from` removed.
// Where it makes no second names either (exFAT through FUSE), `to` is first taken by an empty file, which
// the rename then replaces: an entry another program made under `to` before is never replaced. (A process
// ended between the two leaves that empty file: nothing is lost, while a plain rename could overwrite.)
[[nodiscard]] int rename_no_replace(int folder_fd, const std::string& from, const std::string& to);

// True when the entry `name` of the folder is the open file `fd` itself: not a link, not another file put
// in its place.
bool names_file(int folder_fd, const std::string& name, int fd);

// Removes the entry `name` of the folder when it is a regular file (not a link, folder or anything
// else): 0, or the errno (EINVAL for any other kind of entry).
[[nodiscard]] int remove_regular_file(int folder_fd, const std::string& name);

// Removes every regular file (not a link, folder or anything else) of the folder whose name begins
// with `prefix`; the number removed.
size_t remove_files_with_prefix(int folder_fd, const std::string& prefix);

// True when `name` can be looked up in the folder (a dangling link counts).
bool name_taken(int folder_fd, const std::string& name);

}  // namespace platform
