#pragma once
// What root's rights are used for when the engine runs elevated for a user, each a named operation here:
// everything else it does, in her folders or anywhere, it does with her identity (platform/asuser.h).
// Each takes root's identity back only for its own length, on the calling thread, from inside her guard.
//
// The scan lends PhotoRec the card this way: a device node of that one disk, made for the run in a
// folder only root can reach, readable by her alone and not hers to change, bound as the only disk of a sandbox that bubblewrap
// builds as root and in which PhotoRec runs as her (platform/sandbox.h). The node goes on every way out;
// one a killed engine left behind is cleared by the next engine or the helper, and meanwhile leads
// nobody anywhere: nobody but root reaches its folder, and the engine held the card open for as long as
// the node could be used, so its number named no other disk then.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace platform {

// Opens the card she chose for reading: a whole disk of the device list with root's rights, anything
// else (an image of hers) with the caller's own identity, so the kernel decides. 0 or the errno.
[[nodiscard]] int open_card(const std::string& path, Fd& out);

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

// Whether bubblewrap can build the confinement (platform/sandbox.h), tried with root's identity.
std::optional<std::string> confinement_fault_as_root(const Confinement& c, int folder_fd);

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
