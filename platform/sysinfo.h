#pragma once
// What this computer offers: for a support report the system, its processors and memory, and where the
// system keeps crash reports; for the window, whether a graphics processor can draw for it.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SystemName {
    std::string pretty_name;  // PRETTY_NAME of os-release, empty when unknown
    std::string release;      // the kernel release, empty when unknown
    std::string machine;      // the hardware name (x86_64, aarch64), empty when unknown
};
SystemName system_name(const std::string& os_release = "/etc/os-release");

// The processors online now; at least 1.
unsigned online_processors();

struct MemoryStatus {
    uint64_t total_bytes = 0;
    unsigned used_percent = 0;  // the part of memory not available to new programs, rounded down
};
// Both 0 when the figures cannot be read.
MemoryStatus memory_status(const std::string& meminfo = "/proc/meminfo");

// Folders that hold the reports of crashed programs: apport's and systemd-coredump's.
std::vector<std::string> crash_report_folders();

// A DRM render node (renderD*) in `dri` that this process may open for reading and writing. Without one,
// OpenGL runs on Mesa's software rasterizer.
bool gpu_render_node_present(const std::string& dri = "/dev/dri");

}  // namespace platform
