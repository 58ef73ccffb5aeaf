#pragma once
// Administrator rights for the window: pkexec starts the privileged engine helper (helper/main.cpp),
// never the window. The window stays the user's and goes on; from the helper's "ready" on, its engines
// run through the helper. The helper's standard input and output are the window's end of a packet
// socket (pkexec keeps only the three standard descriptors), its standard error a pipe that carries
// pkexec's own complaints. The attempt counts only once the helper said it is ready: pkexec asks for
// the password after it has started, and a user who cancels must keep her window as it was.
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Looked up on PATH, where Debian puts it in /usr/bin.
inline constexpr const char* kPkexec = "pkexec";

// The helper installed with this window: beside it as built, or where the install puts it.
std::string engine_helper_path();

// How an attempt ended, told apart by pkexec's exit code, its message and whether the helper was heard.
enum class RelaunchEnd {
    helper_up,       // the helper runs and said it is ready
    no_pkexec,       // pkexec could not be started
    dismissed,       // 126: the password question was closed
    not_authorized,  // 127 "Not authorized": the system's rules give this account no rights
    no_authority,    // 127 "Error getting authority": polkit cannot be reached, nobody can be asked
    no_agent,        // 127 "No authentication agent found": no desktop agent to ask the password
    refused,         // 127 with another message
    ended_at_once,   // 0 without the helper's word: nothing came up
    ended_early,     // the helper ended with its own code before it was ready
};

struct RelaunchOutcome {
    RelaunchEnd end = RelaunchEnd::no_pkexec;
    int code = 127;       // pkexec's exit code (the helper's once it ran); 128+N for a signal
    std::string message;  // what pkexec and the helper wrote on standard error, trimmed
    bool started() const { return end == RelaunchEnd::helper_up; }
};

RelaunchEnd classify_relaunch(int code, std::string_view message, bool ready);

// The answer to the page for a failed attempt: the first line "没有拿到管理员权限（code={}）" (the page
// reads the code from it: only after 126 does asking again help), then what happened and what the
// user can do.
std::string relaunch_failure_text(const RelaunchOutcome& r);

// The application log's line for an attempt, with pkexec's own message.
std::string relaunch_log_line(const RelaunchOutcome& r);

// Starts pkexec with `helper` and waits until the helper is ready or pkexec ends. Once ready, the link
// to the helper is this window's (engine_helper()) for the rest of its life.
RelaunchOutcome start_engine_helper(const std::string& helper);

}  // namespace shell
