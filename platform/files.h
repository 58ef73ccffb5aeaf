#pragma once
// Careful file operations for the engine's own folders (session folders): nothing here ever writes
// through a symbolic link, a hard link or a special file someone planted where the engine expects to
// create its own file, and a replaced file is durable before it becomes visible.
// Like the rest of platform, a call that can fail returns 0 or the errno, and what it opens comes back
// in an owning Fd, so no caller closes a raw descriptor by hand.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace platform {

// The engine's process id, as it appears in temporary file names.
long own_process_id();

// The user a file created in someone's own folders belongs to, when root creates it for them.
struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Replaces dir/target_name with `bytes` in one rename: dir/temp_name is created exclusively (never
// following or reusing an existing entry; a stale entry of that name left by a dead process is removed
// first) with `mode`, written in full, flushed to the device, renamed onto
// target_name and the folder flushed. On failure the target is untouched and the temporary file is gone. An empty
// target_name means the target is `dir` itself, which cannot be replaced by a file and fails at the
// rename.
[[nodiscard]] int replace_file(const std::string& dir, const std::string& temp_name, const std::string& target_name,
                 std::string_view bytes, mode_t mode = 0666);

// Creates `dir` with its missing parents.
[[nodiscard]] int create_folders(const std::string& dir);

// Writes one piece of the new content; the first error stops the replacement.
using PieceWriter = std::function<int(std::string_view piece)>;

// replace_file for content that `produce` hands to the writer piece by piece, so it never has to sit
// whole in memory. The same order of creation, flush, rename and folder flush.
[[nodiscard]] int replace_file_by(const std::string& dir, const std::string& temp_name, const std::string& target_name,
                    const std::function<int(const PieceWriter&)>& produce, mode_t mode = 0666);

// replace_file inside a folder held open (the target a name in it); without `flush`, for files that can
// always be made again, nothing is forced to the device.
[[nodiscard]] int replace_file_at(int folder_fd, const std::string& temp_name, const std::string& target_name,
                    std::string_view bytes, bool flush);

// The folder `rel` ("/"-separated; "." and ".." refused with EINVAL) beneath the open folder base_fd,
// every component a real folder entered without following a link (ELOOP for a link, ENOTDIR for
// anything else), so nothing planted on the way can lead outside; missing ones are created when `create`,
// the umask deciding their mode as mkdir(1)'s. An empty `rel` gives the base itself. 0 or the errno.
[[nodiscard]] int open_folder_beneath(int base_fd, std::string_view rel, bool create, Fd& out);

// The entry `name` of the open folder removed, and, a folder, everything in it first; a link is
// removed itself, never followed. A missing entry is no error. 0 or the errno.
[[nodiscard]] int remove_folder_beneath(int base_fd, const std::string& name);

// Everything beneath the open folder made the user's for good after a program with a group of its own
// (`stray`) wrote there: that group on any entry becomes `hers`, and no set-user-id or set-group-id bit
// stays on anything but a folder of hers. The whole tree, however deep; nothing is followed (a link gets
// her group itself), and it works with the caller's identity: the kernel lets it change only what the
// caller owns. What it could not settle is counted: entries it could not change and folders it could
// not walk (one moved away during the walk leaves what was still to walk in it and above it).
struct SettledGroup {
    int error = 0;      // the first errno, 0 when all was settled
    uint64_t left = 0;  // entries and folders left as they were
};
[[nodiscard]] SettledGroup settle_group_beneath(int folder_fd, gid_t stray, gid_t hers);

// The real folder at `path` opened for lookups: a link in its place is refused (ELOOP), so the folder
// held is the one that was there, whatever its path leads to later. 0 or the errno.
[[nodiscard]] int open_own_folder(const std::string& path, Fd& out);

// A path that leads to the open file or folder itself, whatever its own path leads to by now: the
// process's link to the descriptor, good for as long as the descriptor stays open, in this process and
// in the programs it starts.
std::string held_path(int fd);

struct EntryInfo {
    bool exists = false;
    bool regular = false;    // a plain file, not a link
    bool directory = false;  // a real folder, not a link to one
    bool symlink = false;
    uint64_t size = 0;
    uint64_t links = 0;      // hard-link count
};

// What is at `path` itself (the last component is not followed).
EntryInfo entry_info(const std::string& path);

// A new, empty regular file at `path` opened for writing: whatever entry had that name (a file, a link,
// a stale partial file) is unlinked first, so the engine never writes into an inode it did not create.
// 0 or the errno.
[[nodiscard]] int create_fresh_file(const std::string& path, Fd& out);

// An existing plain file with a single link at `path` opened for reading and appending (a new one
// created exclusively when nothing has that name); a link or special file there is refused (ELOOP,
// EINVAL). 0 or the errno.
[[nodiscard]] int open_own_file_append(const std::string& path, Fd& out);

// Grows the file to offset + length with reserved, zero-filled space. Uses the file system's
// preallocation where it has one, else writes `length` bytes from `zeros` (which holds at least that
// many zero bytes).
[[nodiscard]] int extend_zeroed(int fd, uint64_t offset, uint64_t length, const char* zeros);

// Closes a file written through `file` (flushed first with `flush`), so that a failure the close reports
// (a full disk on a network file system) is not lost; the first error wins. 0 or the errno.
[[nodiscard]] int close_file(Fd& file, bool flush);

// Cuts `amount` bytes off the end of an existing plain file with a single link (all of it when the
// amount is not smaller than its length); never creates, never follows a link. Reports the lengths
// before and after.
[[nodiscard]] int shorten_own_file(const std::string& path, uint64_t amount, uint64_t& old_size, uint64_t& new_size);

// Reads a plain file (links followed, but never a FIFO or device) of at most max_bytes.
// A larger file fails with EFBIG.
[[nodiscard]] int read_own_file(const std::string& path, uint64_t max_bytes, std::string& out);

// The file read_own_file reads, opened for a reader that goes through it in pieces. 0 or the errno.
[[nodiscard]] int open_own_file(const std::string& path, uint64_t max_bytes, Fd& out);

// read_own_file for a file in a folder another user controls: a link at `path` is refused (ELOOP),
// never followed.
[[nodiscard]] int read_file_no_link(const std::string& path, uint64_t max_bytes, std::string& out);

// The first max_bytes of a plain file (never through a link at `path`, never a FIFO or device, never
// blocking on one), or all of it when shorter.
[[nodiscard]] int read_file_head(const std::string& path, uint64_t max_bytes, std::string& out);

// The last max_bytes of a plain file (same rules as read_file_head), or all of it when shorter; `cut`
// tells whether anything before them was left out.
[[nodiscard]] int read_file_tail(const std::string& path, uint64_t max_bytes, std::string& out, bool& cut);

// A file of a folder someone else may write into, opened for reading: never through a link at `path`
// (ELOOP), never a FIFO, socket or device (EINVAL) nor a folder (EISDIR), without waiting on anything
// under the name, and never one longer than max_bytes (EFBIG), so that a sparse file of terabytes is
// not read for hours. 0 or the errno.
[[nodiscard]] int open_file_no_link(const std::string& path, uint64_t max_bytes, Fd& out);

// The lines of an open file one after the other, in constant memory: each line without its line feed
// (a carriage return before it stays), at most max_line bytes of it kept. A file found longer than
// max_bytes (one that grew past it since it was opened) ends the lines with EFBIG, so that it is not
// read on for ever.
class LineReader {
public:
    LineReader(Fd file, size_t max_line, uint64_t max_bytes = UINT64_MAX);
    // The next line, valid until the next call; nothing at the end of the file or after a read error.
    std::optional<std::string_view> next();
    // The line last handed out was longer than max_line: what is past max_line was read and dropped.
    bool cut() const { return cut_; }
    // The line last handed out ended the file without a line feed.
    bool unterminated() const { return unterminated_; }
    // 1 for the first line handed out.
    uint64_t number() const { return number_; }
    // The errno of the read that ended the lines early, 0 if none did.
    int error() const { return error_; }

private:
    bool fill();

    Fd file_;
    size_t max_line_;
    uint64_t max_bytes_, read_ = 0;
    std::vector<char> buf_;
    size_t at_ = 0, end_ = 0;
    std::string line_;
    bool cut_ = false, unterminated_ = false, eof_ = false;
    uint64_t number_ = 0;
    int error_ = 0;
};

// A small record of the user's own at `path`, opened for writing and emptied, created (0644) when
// missing: a link under that name is refused (ELOOP), never followed, and a FIFO, socket or device
// (EINVAL) is neither waited on nor written. The file is cut in place, so this is for a folder no one
// but its user writes into. 0 or the errno.
[[nodiscard]] int open_file_to_rewrite(const std::string& path, Fd& out);

// A lock file at `path`, opened for reading and writing and created when missing: a link, FIFO or
// device under that name is refused (ELOOP, EINVAL), never followed or waited on. 0 or the errno.
[[nodiscard]] int open_lock_file(const std::string& path, Fd& out);

// An exclusive lock on an open file, held until the descriptor is closed (also when the process
// dies). Without `wait` a lock held elsewhere fails at once with EWOULDBLOCK. 0 or the errno.
[[nodiscard]] int lock_exclusive(int fd, bool wait);

// A folder opened for one look at its entries.
class FolderReader {
public:
    // Opens `folder` (a link to a folder is followed); ok() tells whether that worked.
    explicit FolderReader(const std::string& folder);
    bool ok() const { return fd_.valid(); }
    // The folder's modification time, taken when it was opened, before any entry was read.
    int64_t mtime_ns() const { return mtime_ns_; }
    // Hands `each` the name of every plain file directly in the folder (not links, not folders), told
    // from the entry types the listing records; a name is looked up only where the listing does not
    // say. False when the listing failed part way (what it saw was handed on).
    bool each_plain_file(const std::function<void(std::string_view name)>& each) const;
    struct FileInfo {
        uint64_t size = 0;
        int64_t mtime_ns = 0;
    };
    // The plain file `name` in the folder; nothing when it is gone or is not a plain file.
    std::optional<FileInfo> plain_file(const char* name) const;

private:
    Fd fd_;
    int64_t mtime_ns_ = 0;
};

struct PlainFiles {
    int64_t mtime_ns = 0;  // the folder's modification time, taken before its entries were read
    uint64_t files = 0;
    uint64_t bytes = 0;  // only with `sizes`
};

// The plain files directly in `folder` whose names `take` accepts, read by FolderReader; a file's
// attributes are read only for `sizes`. Nothing when the folder cannot be opened; a listing that fails
// part way counts what it saw.
std::optional<PlainFiles> count_plain_files(const std::string& folder, bool sizes,
                                            const std::function<bool(std::string_view name)>& take);

// Now, on the clock file modification times are taken from, in nanoseconds.
int64_t wall_clock_ns();

// Creates one folder; fails with EEXIST when the name is already taken by anything. 0 or the errno.
[[nodiscard]] int make_dir_exclusive(const std::string& path);

// The file system holding `path` (st_dev); equal ids mean the same mounted file system, bind mounts
// included.
std::optional<uint64_t> filesystem_id(const std::string& path);

// The device number of a block device node (st_rdev), comparable with filesystem_id; nothing for
// anything that is not a block device.
std::optional<uint64_t> block_device_id(const std::string& path);

// A folder of this user's alone for short-lived files handed to other programs: "<name>-<uid>" under
// XDG_RUNTIME_DIR when that is set, else under the temporary folder (TMPDIR, else /tmp). Created 0700;
// an existing entry is used only when it is a real folder (not a link) owned by this user that nobody
// else may enter. 0 and its path, or the errno.
[[nodiscard]] int private_folder(const std::string& name, std::string& path);

// Creates `path` exclusively (never following or reusing an entry of that name), mode 0600, and writes
// `bytes` into it. On a write failure the file is left where it is.
[[nodiscard]] int create_exclusive_file(const std::string& path, std::string_view bytes);

// The file at `path` (links followed), read from `offset`: which file it is, how long it is now, and
// at most max_bytes of what lies after the offset.
struct FileSlice {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    std::string bytes;
};
[[nodiscard]] int read_file_from(const std::string& path, uint64_t offset, size_t max_bytes, FileSlice& out);

}  // namespace platform
