#pragma once
// What the window and its privileged engine helper say to each other, and which engine runs the helper
// takes on. The window runs as its user; the helper runs as root through pkexec and starts `salvor` for
// her. Each message is one packet (platform/packets.h):
//   helper -> window  ready                      the password was given; engines may be asked for
//   window -> helper  run <id> <arg>...          start salvor with these arguments
//   helper -> window  started <id> <pid>         with the engine's standard output and error attached
//   helper -> window  refused <id> <text>        not started, and why
//   window -> helper  kill <id>                  end that engine and all it started
//   helper -> window  ended <id> <code> <signal> the engine has ended (code as an exit code reads)
// Nothing else passes: the helper takes no path, option or variable of the user's for itself.
#include <string>
#include <string_view>
#include <vector>

namespace helper {

inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kKill = "kill";
inline constexpr std::string_view kEnded = "ended";

// Why the engine may not be run as root with these arguments; empty when it may. Only the engine's own
// verbs the window uses, each with the options the window gives it, every value a plain text that
// cannot pass for an option and every path a whole one (from "/"): anything else would let a program
// of the user's reach root's engine in a way the window's checks never saw.
std::string refusal(const std::vector<std::string>& args);

}  // namespace helper
