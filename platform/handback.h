#pragma once
// Folders root takes from a user to work in (take_folder) go back to her however the engine ends: where
// the work lets them go, from an end by a signal (give_back_all_held), and, since a killed process does
// nothing more, from the next process running as root: every taking is written down first in root's own
// folder, in a record its process keeps locked for as long as it lives, and a record nobody holds is the
// one of a process that ended without giving back (give_back_left_over).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"

namespace platform {

class ReadOnlyDevice;
void give_back_all_held();
bool holding_folders();

// One or more folders taken together: the first one taken, and folders inside it, each by its name there.
class FolderHold {
public:
    // Folders of uid's only; each goes back to the owner and group it had, and what root made in them to
    // uid/gid. Meanwhile gid may read in them (her window follows the records there).
    FolderHold(unsigned uid, unsigned gid);
    ~FolderHold();  // gives back what is still held
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;

    // Takes the folder open as `folder_fd`: first the outer one (`where`, its path, is where the next
    // process looks for it), then folders directly inside it (`where`, the name there). 0 or the errno
    // (EPERM for a folder someone other than uid owns).
    [[nodiscard]] int take(int folder_fd, const std::string& where);

    // Gives every folder taken back now; later calls do nothing. When that fails part way, the record
    // stays for the next process running as root (give_back_left_over) to try again.
    void give_back();

private:
    friend void give_back_all_held();
    friend bool holding_folders();
    void give_back_locked();
    bool holding() const { return !given_ && !taken_.empty(); }

    struct Taken {
        std::string where;
        TakenFolder was;
    };
    void note(const std::string& line, bool flush);

    unsigned uid_, gid_;
    Fd outer_;  // the outer folder, open
    std::vector<Taken> taken_;
    Fd record_;  // the record in root's folder, locked; invalid when it could not be made
    std::string record_name_;
    bool given_ = false;
};

// A block device kept read-only by the kernel (BLKROSET) while a confined program reads it: a disk node
// bound into a confinement can still be opened for writing through a link to it, even without
// capabilities, but not once the kernel refuses every write. The setting it had (BLKROGET) comes back
// however the engine ends, as taken folders do: written down first in root's folder, in a record kept
// locked while the process lives. While several processes hold one device, the last to let go gives it
// back, with the setting it had before the first.
class ReadOnlyDevice {
public:
    ReadOnlyDevice();
    ~ReadOnlyDevice();  // gives back
    ReadOnlyDevice(const ReadOnlyDevice&) = delete;
    ReadOnlyDevice& operator=(const ReadOnlyDevice&) = delete;

    // Makes the block device at `path` read-only; one that is already is left as it is. 0 or the errno
    // (ENOTBLK for anything else).
    [[nodiscard]] int take(const std::string& path);
    // Gives back the setting it had; later calls do nothing.
    void give_back();

private:
    friend void give_back_all_held();
    void give_back_locked();

    Fd device_;
    uint64_t rdev_ = 0;
    int was_ = 0;
    bool held_ = false;
    Fd record_;
    std::string record_name_;
};

// The folders the holds of this process still hold, given back at once: for an end by a signal or the
// shell's going, once whatever works in them (PhotoRec) has been ended.
void give_back_all_held();

// Whether any hold of this process still holds a folder.
bool holding_folders();

// (Devices kept read-only by this process are given back with them.)

// What processes that ended without giving back (killed, or whose give-back failed) left taken, given
// back as their records say; a record whose process still lives is left alone, and one whose folder is
// not where it was (a disk holding it may be away) or cannot all be given back now is kept for a later
// start. Devices they kept read-only go back likewise, unless another living process still keeps that
// device. For a process running as root, at its start.
void give_back_left_over();

}  // namespace platform
