#pragma once
// Where the layer reads the running system from. Tests point these at a small fixture tree.
#include <string>

namespace platform {

struct SystemRoots {
    std::string sysfs = "/sys";
    std::string proc = "/proc";
    std::string dev = "/dev";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string udev_data = "/run/udev/data";
};

// The real machine's roots.
inline const SystemRoots& system_roots() {
    static const SystemRoots roots;
    return roots;
}

}  // namespace platform
