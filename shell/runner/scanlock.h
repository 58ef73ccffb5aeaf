#pragma once
// The scan lock: "scan.lock" in the shell's data folder names the engine scan that runs (pid, device,
// run root, session), so that the next start can tell when a scan ended with the shell.
#include <sys/types.h>

#include <optional>
#include <string>

namespace shell {

std::string scan_lock_path(const std::string& data_dir);

// Writes the four lines, replacing the whole file; every failure is ignored.
void write_scan_lock(const std::string& data_dir, pid_t pid, const std::string& device, const std::string& run_root,
                     const std::optional<std::string>& session);

// Removes the lock, but only while it still names engine `pid`: a later scan's lock stays.
void remove_scan_lock(const std::string& data_dir, pid_t pid);

// The start-up check: reads and deletes a lock left behind; the text to log when its engine is gone.
std::optional<std::string> check_stale_scan_lock(const std::string& data_dir);

}  // namespace shell
