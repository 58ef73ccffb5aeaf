#pragma once
// Restarting the shell with administrator rights: pkexec runs the program's own real path with the
// same arguments (an argv array, nothing quoted or joined). The restart counts only once the elevated
// copy is really running: pkexec asks for the password after it has started, and a user who cancels
// must keep this window.
#include <string>
#include <vector>

namespace shell {

inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// {pkexec, program, args...}: every argument exactly as given.
std::vector<std::string> relaunch_argv(const std::string& program, const std::vector<std::string>& args);

// The answer for pkexec's ending before the program ran: 126 (dismissed), 127 (not allowed or no
// agent), or whatever else it or the program exited with.
std::string relaunch_failure_text(int code);

struct RelaunchOutcome {
    bool started = false;  // the elevated copy is running
    std::string error;     // otherwise
};

// Starts pkexec with the program's own arguments (args[1..] of this process) and waits until either the
// elevated copy runs (pkexec has become the program) or pkexec ends.
RelaunchOutcome relaunch_elevated(const std::vector<std::string>& own_args, const std::string& pkexec = kPkexec);

}  // namespace shell
