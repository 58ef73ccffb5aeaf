#pragma once
// The exit statuses of salvor that another program reads: the shell passes a run's status on to the page
// ("scan-done" and the export's outcome carry it as "exit_code" and "code"), which words its message by it
// and names the same numbers in ui/app.js. A number here is a promise to both: never reuse or renumber one.
namespace lumivor {

inline constexpr int kExitDone = 0;    // the work is done; an export copied and verified every file
inline constexpr int kExitFailed = 1;  // it failed; an export copied, but not every file verified
inline constexpr int kExitUsage = 2;   // the command line was wrong

// An export refused before copying anything, or a scan refused before it starts because the export
// would refuse its save place:
inline constexpr int kExitExportRefused = 3;  // the destination is blocked or on the card, or the card is gone
inline constexpr int kExitExportNoSpace = 4;  // the destination has too little room

// A scan asked to resume a session that refuses before it starts (the shell still names the session):
inline constexpr int kExitResumeOtherCard = 6;    // the card inserted is not the session's
inline constexpr int kExitResumeNoBreakPoint = 7;  // the session's break point cannot be used

// The window's and lumivor-invoke's own status when an internal failure ended them (the fatal-error
// hook's panic, no display to open); the window's tests and the desktop's session log read it.
inline constexpr int kExitShellFailed = 101;

// lumivor-engine-helper refusing to serve at all: not started by pkexec for a user, not on the window's
// packet socket, an engine beside it that is not root's alone, or a mask it cannot use.
inline constexpr int kExitHelperRefused = 2;

}  // namespace lumivor
