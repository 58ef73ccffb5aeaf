#pragma once
// A program run on hostile data (PhotoRec on a card's content) confined by bubblewrap: the whole system
// read-only and without device nodes, one folder bound writable by its open descriptor (never by a path
// through anyone's folders), at most one disk node, namespaces of its own (no network), a session of its
// own, ended with the process that started it, and an empty place of its own for a home; no ioctl but a
// reader's reaches a device (platform/readerfilter.h). Inside, the
// program runs with the ids of the user it works for and no capabilities at all: bubblewrap keeps only
// the three setpriv (util-linux) needs to empty the bounding set and take on her ids for good, with her
// groups, no-new-privs and nothing inheritable. Run for root itself, it is root without capabilities.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Where bubblewrap and setpriv are installed (Debian's packages bubblewrap and util-linux).
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The ids the confined program runs with.
struct ConfinedIds {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // her supplementary groups
};

struct Confinement {
    std::string bwrap = kBubblewrap;
    std::string setpriv = kSetpriv;
    ConfinedIds ids;
    // The one writable folder: the descriptor the program launcher hands down as the child's
    // descriptor 3 (SpawnRequest::inherit_fds), bound at `folder_inside`.
    std::string folder_inside = "/run/lumivor-session";  // below a fresh /run
    // The working folder inside, a path below folder_inside; empty: folder_inside itself.
    std::string workdir_inside;
    // The disk the program reads: a block device node bound at `disk_inside` as the only disk node (one
    // the program may read but neither write nor change the mode of: platform/rootrights.h); a plain
    // file (an image) is bound read-only at its own path.
    std::string disk;
    bool disk_is_block_device = true;
    std::string disk_inside = "/dev/card";
};

// The home the confined program is given: empty, in the confinement's own /run, nobody's files.
inline constexpr const char* kConfinedHome = "/run/home";

// The command line that runs `argv` (argv[0] a path) inside the confinement; the folder's descriptor
// must be the child's descriptor 3 and the reader filter (make_reader_filter) its descriptor 4. The
// disk's path inside (for the program's arguments) is confined_disk_path.
std::vector<std::string> confined_command(const Confinement& c, const std::vector<std::string>& argv);

// Where the program finds the disk inside.
std::string confined_disk_path(const Confinement& c);

// Whether bubblewrap can build the confinement here: it is run once around /bin/true with the same
// options (the folder's descriptor `folder_fd` bound as it will be). Nothing when it works, else what
// went wrong (bubblewrap's or setpriv's own words where they said any). Run with root's identity: the
// confinement is built by root.
std::optional<std::string> confinement_fault(const Confinement& c, int folder_fd);

}  // namespace platform
