#pragma once
// Restarting the shell with administrator rights: pkexec runs the program's own real path with the
// same arguments (an argv array, nothing quoted or joined) and one more, kReportWindowArg. The restart
// counts only once the elevated copy's window is up: pkexec asks for the password after it has started,
// a user who cancels must keep this window, and a copy that pkexec runs without a display (a program
// outside the place its polkit action names) would otherwise leave the user with no window at all.
//
// The hand-off: pkexec keeps only standard input, output and error open for the program it runs and
// clears the environment, so the copy reports on its standard output, which the first window reads
// through a pipe: one line, kWindowUpLine once its window is shown or kNoDisplayLine when it cannot
// open one. pkexec's own complaints arrive on standard error, read through a second pipe.
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Looked up on PATH, where Debian puts it in /usr/bin.
inline constexpr const char* kPkexec = "pkexec";
inline constexpr std::string_view kReportWindowArg = "--report-window";
inline constexpr std::string_view kWindowUpLine = "window";
inline constexpr std::string_view kNoDisplayLine = "no-display";

// {pkexec, program, args..., kReportWindowArg}: every argument exactly as given.
std::vector<std::string> relaunch_argv(const std::string& program, const std::vector<std::string>& args);

// How an attempt ended, told apart by pkexec's exit code, its message and the copy's report.
enum class RelaunchEnd {
    window_up,       // the elevated copy's window is shown
    no_pkexec,       // pkexec could not be started
    dismissed,       // 126: the password question was closed
    not_authorized,  // 127 "Not authorized": the system's rules give this account no rights
    no_authority,    // 127 "Error getting authority": polkit cannot be reached, nobody can be asked
    no_agent,        // 127 "No authentication agent found": no desktop agent to ask the password
    refused,         // 127 with another message
    ended_at_once,   // 0 without a window: nothing came up
    no_display,      // the copy ran but was given no display
    ended_early,     // the copy ended with its own code before its window was up
};

struct RelaunchOutcome {
    RelaunchEnd end = RelaunchEnd::no_pkexec;
    int code = 127;       // pkexec's exit code (the program's once it ran); 128+N for a signal
    std::string message;  // what pkexec and the copy wrote on standard error, trimmed
    bool started() const { return end == RelaunchEnd::window_up; }
};

RelaunchEnd classify_relaunch(int code, std::string_view message, std::string_view report);

// The answer to the page for a failed attempt: the first line "没有拿到管理员权限（code={}）" (the page
// reads the code from it: only after 126 does asking again help), then what happened and what the
// user can do. A copy that ran and opened no window says so in the first line instead.
std::string relaunch_failure_text(const RelaunchOutcome& r);

// The application log's line for an attempt, with pkexec's own message.
std::string relaunch_log_line(const RelaunchOutcome& r);

// Starts pkexec with `program` and the process's own arguments (args[1..], without kReportWindowArg)
// and waits until the copy reports its window or pkexec ends.
RelaunchOutcome relaunch_elevated(const std::vector<std::string>& own_args, const std::string& program);

// In a copy started with kReportWindowArg: writes the report line on standard output once, then puts
// /dev/null there, so nothing later mixes into the first window's pipe.
void report_window(std::string_view line);

}  // namespace shell
