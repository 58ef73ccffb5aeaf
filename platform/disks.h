#pragma once
// The machine's whole disks as one fixed table, so that "\\.\PhysicalDriveN" names the same disk for the
// engine and the shell: first the real disks of /sys/block sorted by kernel name, then attached loop
// devices by number.
#include <optional>
#include <string>
#include <vector>

#include "platform/roots.h"

namespace platform {

struct WholeDisk {
    int number = 0;         // N of \\.\PhysicalDriveN
    std::string name;       // kernel name: sda, mmcblk0, loop3
    std::string dev_path;   // /dev/<name> under roots.dev
};

std::vector<WholeDisk> whole_disks(const SystemRoots& roots = system_roots());

// "\\.\PhysicalDriveN" -> /dev/<name> of the N-th whole disk; a /dev path (or any path) that is a block
// device of a whole disk in the table gives the same entry. Other paths come back unchanged.
std::string native_device_path(const std::string& path, const SystemRoots& roots = system_roots());

// The table entry that `path` names ("\\.\PhysicalDriveN" or a whole disk's block device), if any.
std::optional<WholeDisk> find_whole_disk(const std::string& path, const SystemRoots& roots = system_roots());

}  // namespace platform
