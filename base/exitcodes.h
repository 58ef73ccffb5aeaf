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

}  // namespace lumivor
