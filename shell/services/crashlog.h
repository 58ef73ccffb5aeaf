#pragma once
// The problem log's section "崩溃": memory, the crash reports the system kept of this program, and what
// the system journal says about its crashes, out-of-memory kills and access-control denials.
#include <string>
#include <vector>

namespace shell {

struct CrashSources {
    std::vector<std::string> folders;  // where crash reports are looked for, in this order
    int journal_timeout_ms = 15000;    // for all journal queries together
};

// apport's and systemd-coredump's folders, 15 s for the journal.
CrashSources system_crash_sources();

// The section's text, lines ended by "\n"; never fails: every problem becomes a line.
std::string build_problem_log(const CrashSources& sources);

}  // namespace shell
