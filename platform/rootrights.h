#pragma once
// What root's rights are used for when the engine runs elevated for a user, each a named operation here:
// opening the card she chose (and lending it to PhotoRec), reading root's own key, and identifying the
// disks (the device list, the disks a save place stores on, what the kernel holds). Everything else it
// does, in her folders or anywhere, it does with her identity (platform/asuser.h); nothing outside this
// file takes root's identity back. Each takes it back only for its own length, on the calling thread,
// from inside her guard, and hands back what it found (an open descriptor, a key, a list).
//
// The scan lends PhotoRec the card this way: a device node of that one disk, made for the run in a
// folder only root can reach, readable by the run's own group alone (RunGroup) and not PhotoRec's to
// change, bound as the only disk of a sandbox that bubblewrap builds as root and in which PhotoRec runs
// with her user id and that group (platform/sandbox.h), so that her other programs cannot reach into it.
// The node goes on every way out; one a killed engine left behind is cleared by the next engine or the
// helper, and meanwhile leads nobody anywhere: nobody but root reaches its folder, and the engine held
// the card open for as long as the node could be used, so its number named no other disk then.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/blockdev.h"
#include "platform/diskuse.h"
#include "platform/exportfs.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/mounts.h"
#include "platform/process.h"
#include "platform/rootstate.h"
#include "platform/sandbox.h"

namespace platform {

// What a disk is opened for: what it holds, or only its partition table and size, to tell another disk
// from the card. A disk in use may be opened for that: none of its files is read, and what is read is
// what the kernel shows every user of its partitions.
enum class OpenFor { Contents, Layout };

// Opens the card she chose for reading: a whole disk of the device list with root's rights, anything
// else (an image of hers) with the caller's own identity, so the kernel decides. Elevated for a user, a
// block device is kept only when the descriptor shows a whole disk of the list that is not in use
// (bar_for_user; in use is let through for Layout): anything else is closed before a byte is read, and
// refused with EACCES and the reason in `refused`. So every read of a card, the scan's loan to PhotoRec
// included, passes this one rule on the very descriptor it reads. 0 or the errno.
[[nodiscard]] int open_card(const std::string& path, Fd& out, OpenFor why = OpenFor::Contents,
                            std::optional<DiskBar>* refused = nullptr);

// Root's sealing key (root_key), read, or made when `create` and missing.
std::optional<RootKey> read_root_key(bool create);

// ---- Identifying the disks ----
// What the kernel shows of its disks, the file systems on them and the files loop devices read.

// The mounted volumes (mounted_volumes), each file system's superblock read and its space asked with
// root's rights: for the device list and a save place's volume.
std::vector<MountedVolume> identify_volumes();

// What a save place's volume on block device `device_name` stores on (storage_reach): a loop device's
// backing file is looked up with root's rights, wherever it lies.
StorageReach save_place_reach(const std::string& device_name, bool follow_files);

// What the card at `path` reads from (source_reach), looked up with root's rights: the disks under a
// block device and a loop device's backing file, or an image file's identity (its device and inode).
StorageReach card_reach(const std::string& path);

// Whether the kernel holds block device node `path`, numbered `dev` ("maj:min"), for something (a file
// system, swap, a dm or md set, another exclusive opener): an exclusive open with root's rights refused
// with EBUSY. Nothing is read, and the node is closed at once; false for a node of another number.
bool claimed_exclusively(const std::string& path, const std::string& dev);

// The file loop device node `path` reads, as the kernel recorded it when it was attached
// (LOOP_GET_STATUS64), asked with root's rights; nothing when it is not answered in five seconds.
struct LoopBacking {
    unsigned major = 0;  // of the file system holding the file
    unsigned minor = 0;
    uint64_t inode = 0;
};
std::optional<LoopBacking> loop_backing(const std::string& path);

// ---- Lending the card to PhotoRec ----

// The folder the nodes are made in: root's, 0700.
inline constexpr const char* kCardNodeFolder = "/run/lumivor-recovery-cards";

// A node of one card for one confined run, readable by the group `reader` alone (mode 0040) and owned by
// a user other than the one it is lent to, so that the program it is lent to cannot change its mode to
// write through it (a read-only mount of a node would also keep it from being read); removed with the
// object. While it lives the engine counts as lending a card (card_node_held).
class CardNode {
public:
    CardNode() = default;
    ~CardNode();
    CardNode(const CardNode&) = delete;
    CardNode& operator=(const CardNode&) = delete;

    // Makes the node of the block device open as `card` for the program running as `user` in group
    // `reader` (nodes that ended engines left are cleared first). 0 or the errno (ENOTBLK for anything
    // else).
    [[nodiscard]] int make(int card, uid_t user, gid_t reader);
    // Where the node is, for bubblewrap; empty before make.
    const std::string& path() const { return path_; }

private:
    std::string name_;
    std::string path_;
};

// ---- A group of its own for a confined run ----

// The group ids runs take theirs from: ids no account is given by the system's conventions (useradd
// stops at 60000, systemd leaves this range unused and hands out its own dynamic ids above it).
inline constexpr gid_t kRunGroupFirst = 60578;
inline constexpr gid_t kRunGroupLast = 61183;
// Root's folder of the claims, 0700: a claim is a lock on the file named by the id.
inline constexpr const char* kRunGroupFolder = "/run/lumivor-recovery-groups";

// A group id for one confined run that no user or group of the system has (each asked for by its number,
// besides those the user database lists), that is none of the groups of the user it runs for, that no
// user may take on in a namespace of hers (/etc/subgid), and that no other run holds while this one does
// (an engine's for another user included). The kernel lets a process into another's /proc entries and
// ptrace only when both its user and group ids match: a program running with her user id and this group
// is out of her session's reach. Released with the object (or when the engine ends, however it ends).
class RunGroup {
public:
    // Claims one with root's rights for the user whose groups are `hers`. 0 or the errno (EAGAIN: every
    // one is in use).
    [[nodiscard]] int claim(const std::vector<gid_t>& hers);
    gid_t gid() const { return gid_; }

    // Tells the helper that started this engine, when one did (take_run_notices), of the run in the open
    // folder `run_folder` that this group writes in: from now on the helper holds the claim and the
    // folder too, so that the group goes back to the pool only once the helper has let them go.
    void tell_helper(int run_folder) const;

private:
    Fd claim_;
    gid_t gid_ = 0;
};

// ---- A run its engine could not end ----
// An engine killed by a signal never walks its run's folder at the end (the walk that gives her what
// PhotoRec made with the run's group), and its claim of the group ends with it, so the pool would hand
// that group to the next run while entries of her session still have it. The helper that starts an
// engine hands it a packet socket (its descriptor named by kRunNoticeVariable); the engine tells it of
// each run there (RunGroup::tell_helper), and the helper, once that engine ended by a signal, settles
// the run's folder as her with the same walk before it lets the group go.
inline constexpr const char* kRunNoticeVariable = "LUMIVOR_RUN_NOTICES";

// The engine's side, called while the program has only its first thread: when the environment names
// such a socket, takes it out of the environment (the engine's own children get none) and keeps it for
// RunGroup::tell_helper.
void take_run_notices();

// The helper's side, one for each engine it starts.
class RunNotices {
public:
    // Makes the socket pair. 0 or the errno.
    [[nodiscard]] int make();
    // The engine's end, to hand it (SpawnRequest::inherit_fds, named in `kRunNoticeVariable`); let go
    // of here once the engine has been started.
    int engine_end() const { return engine_.get(); }
    void engine_started() { engine_.reset(); }
    // Once the engine has ended: takes what it told, and when it ended by a signal, settles each of its
    // runs' folders with `user`'s identity before the run's group goes back to the pool.
    void engine_ended(bool by_signal, const FileOwner& user);

private:
    Fd helper_;
    Fd engine_;
};

// ---- Root's copy of PhotoRec's log ----

// Root's folder of the logs, 0711: nobody lists it, each run's folder decides who enters.
inline constexpr const char* kRootLogFolder = "/run/lumivor-recovery-logs";

// What one run's copy may hold. PhotoRec logs a line of some 60 bytes per carved file besides a few
// dozen of its own: this is about a million files, more than a card of 2 TB holds in photos of 2 MB.
inline constexpr uint64_t kRootLogBound = 64ull << 20;
// What the copies of one user's runs going on may hold together (they lie in root's memory): the bounds
// of five runs, as many as she may run engines at once (helper/engineslots.h). Shares are per user, so
// each run she may start gets its whole bound whatever other users run, and a copy is cut only by what
// its own run wrote.
inline constexpr uint64_t kRootLogsOfOneUserBound = 5 * kRootLogBound;

// The bound a new copy for a run of `user` is given, from the names of the folders of the copies of the
// runs going on ("<pid>.<start>.<n>.<user>.<bound>", see RootLogFile): what her own runs leave of
// kRootLogsOfOneUserBound, at most kRootLogBound. Copies of other users' runs take nothing of hers; a
// name of another form is an older engine's, which counts its own.
uint64_t root_log_bound_for(uid_t user, const std::vector<std::string>& running);

// What an elevated scan believes of PhotoRec's log (when it ended, where reading stopped, the card's
// sample) is read from a copy of root's, written through a pipe that only root and the sandbox hold:
// <kRootLogFolder>/<run>/photorec.log, owned by root, readable by root and the user `reader` alone (an
// ACL entry of hers, so that the scan reads it with her identity and nobody of her group can), writable
// by nobody else. Each is given a bound when it is made (root_log_bound_for), and the name of its folder
// records it, with whose run it is, for the runs made after. Removed with the object; ones that ended
// engines left are cleared when the next is made.
class RootLogFile {
public:
    RootLogFile() = default;
    ~RootLogFile();
    RootLogFile(const RootLogFile&) = delete;
    RootLogFile& operator=(const RootLogFile&) = delete;

    // Makes it, empty, with root's rights, for a run of `reader` (0: root's own run). 0 or the errno.
    [[nodiscard]] int make(uid_t reader);
    // Opened for appending: what the pipe brings is written here, up to bound() bytes.
    int fd() const { return file_.get(); }
    uint64_t bound() const { return bound_; }
    // Where it is read, empty before make.
    const std::string& path() const { return path_; }

private:
    Fd file_;
    std::string name_;
    std::string path_;
    uint64_t bound_ = 0;
};

// Whether bubblewrap can build the confinement (platform/sandbox.h), tried with root's identity.
std::optional<std::string> confinement_fault_as_root(const Confinement& c);

// Starts a confined program (argv from confined_command) with root's identity: bubblewrap builds the
// confinement as root, and the program inside takes on her ids. 0 or the errno.
[[nodiscard]] int spawn_confined(const SpawnRequest& req, ChildProcess& out);

// Nodes of engines that have ended removed. For a process running as root: at its start, and the helper
// after an engine it ran ended by a signal.
void clear_left_over_card_nodes();

// Whether this process lends a card out now (a scan is running).
bool card_node_held();

// This process's nodes removed at once: for an end by a signal, once PhotoRec has been ended.
void remove_own_card_nodes();

}  // namespace platform
