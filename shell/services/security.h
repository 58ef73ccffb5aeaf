#pragma once
// Which well-known security products run on this machine, for the boot line and the problem log.
// Windows products run here only under Wine, so a process counts by the base name of its argv[0]
// (split on "/" and "\"), by its program file's name, or by the kernel's name for it when that name
// is whole (shorter than the 15 bytes the kernel keeps).
#include <string>
#include <vector>

namespace shell {

// Display names of the products found, each once, in the order their first process was met.
std::vector<std::string> detect_security_software(const std::string& proc_root = "/proc");

}  // namespace shell
