#pragma once
// A program run on hostile data (PhotoRec on a card's content) confined by bubblewrap: the whole system
// read-only and without device nodes, nothing of anyone's desktop (empty places of its own where homes,
// temporary files, mounted media and the users' runtime folders lie: no display's socket, no
// terminal, no private file is there to reach), one folder bound writable and the working folder in it,
// each by its open descriptor (never by a path through anyone's folders), the program itself, at most
// one disk node, namespaces of its own (no network), a session of its own, ended with the process that
// started it, and an empty place of its own for a home; no ioctl but a reader's reaches a device
// (platform/readerfilter.h). Inside, the program runs with the user id of the user it works for, a
// group of the run's own (platform/rootrights.h RunGroup) and her groups, and no capabilities at all:
// bubblewrap keeps only the three setpriv (util-linux) needs to empty the bounding set and take on those
// ids for good, and the one it needs to enter the working folder where it is mounted, with no-new-privs
// and nothing inheritable. Run for root itself, it is root without capabilities.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace platform {

// Where bubblewrap and setpriv are installed (Debian's packages bubblewrap and util-linux).
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The ids the confined program runs with.
struct ConfinedIds {
    uid_t uid = 0;
    gid_t gid = 0;              // for her, the run's own group, which no user has
    std::vector<gid_t> groups;  // her groups
};

// Where the bound folders are inside: below a fresh /run, nobody's path.
inline constexpr const char* kConfinedFolder = "/run/lumivor-session";
inline constexpr const char* kConfinedWorkFolder = "/run/lumivor-work";
// The home the confined program is given: empty, in the confinement's own /run, nobody's files.
inline constexpr const char* kConfinedHome = "/run/home";

// What bubblewrap is handed, by the number each descriptor has in it (ConfinedCommand::fds hands them on
// from 3 in this order); the program keeps Confinement::passed from first_passed on, in order.
enum class ConfinedFd : int {
    folder = 3,       // Confinement::folder, bound at kConfinedFolder
    work_folder,      // Confinement::work_folder, bound at kConfinedWorkFolder
    filter,           // the reader filter, read to its end by bubblewrap
    program,          // the program run, bound read-only where its path says
    first_passed,
};
inline constexpr int descriptor_number(ConfinedFd fd) { return static_cast<int>(fd); }

struct Confinement {
    std::string bwrap = kBubblewrap;
    std::string setpriv = kSetpriv;
    ConfinedIds ids;
    // The one writable folder, bound at kConfinedFolder, and the folder in it the program works in,
    // bound at kConfinedWorkFolder and entered there: both by the descriptors the launcher holds.
    int folder = -1;
    int work_folder = -1;
    // Descriptors the program itself keeps (a pipe it writes to), from ConfinedFd::first_passed on.
    std::vector<int> passed;
    // The disk the program reads: a block device node bound at kConfinedDisk as the only disk node (one
    // the program may read but neither write nor change the mode of: platform/rootrights.h); a plain file
    // (an image) is bound read-only at its own path.
    std::string disk;
    bool disk_is_block_device = true;
};

inline constexpr const char* kConfinedDisk = "/dev/card";

// What runs `argv` (argv[0] an absolute path) inside the confinement: the command line, the descriptors
// the child is to get as its descriptors 3, 4, ... (SpawnRequest::inherit_fds, as ConfinedFd numbers
// them), and among them the reader filter (platform/readerfilter.h), made for this one start (bubblewrap
// reads it to its end), and the program, opened with the caller's identity: it is bound where argv[0]
// names it, also where the confinement shows only an empty place.
struct ConfinedCommand {
    std::vector<std::string> argv;
    std::vector<int> fds;
    Fd filter;
    Fd program;
};
// 0 or the errno (the filter could not be made, the program not opened).
[[nodiscard]] int confined_command(const Confinement& c, const std::vector<std::string>& argv, ConfinedCommand& out);

// Where the program finds the disk inside (for its arguments).
std::string confined_disk_path(const Confinement& c);

// Whether bubblewrap can build the confinement here: it is run once around /bin/true with the same
// options (the folders bound as they will be). Nothing when it works, else what went wrong
// (bubblewrap's or setpriv's own words where they said any). Run with root's identity: the confinement
// is built by root.
std::optional<std::string> confinement_fault(const Confinement& c);

}  // namespace platform
