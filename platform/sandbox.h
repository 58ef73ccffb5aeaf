#pragma once
// A program root runs on hostile data (PhotoRec on a card's content) confined by bubblewrap: the whole
// system read-only and without device nodes, one folder of root's own bound writable by its open
// descriptor (never by a path through anyone's folders), one disk node, no capabilities, namespaces of
// its own (no network), a session of its own, and ended with the process that started it.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Where bubblewrap is installed (Debian's package bubblewrap).
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";

struct Confinement {
    std::string bwrap = kBubblewrap;
    // The one writable folder: the descriptor the program launcher hands down as the child's
    // descriptor 3 (SpawnRequest::inherit_fd), bound at `folder_inside`.
    std::string folder_inside = "/run/lumivor-session";  // below a fresh /run
    // The working folder inside, a path below folder_inside; empty: folder_inside itself.
    std::string workdir_inside;
    // The disk the program reads: a block device bound as the only disk node, at the same path; a plain
    // file (an image) is bound read-only.
    std::string disk;
    bool disk_is_block_device = true;
};

// The command line that runs `argv` (argv[0] a path) inside the confinement; the folder's descriptor
// must be the child's descriptor 3.
std::vector<std::string> confined_command(const Confinement& c, const std::vector<std::string>& argv);

// Whether bubblewrap can build the confinement here: it is run once around /bin/true with the same
// options (the folder's descriptor `folder_fd` bound as it will be). Nothing when it works, else what
// went wrong (bubblewrap's own words where it said any).
std::optional<std::string> confinement_fault(const Confinement& c, int folder_fd);

}  // namespace platform
