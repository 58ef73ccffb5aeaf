#pragma once
// Running a small helper program on untrusted input: the helper is started with an argv array (no
// shell), in its own process group, stdin from /dev/null, stderr discarded; its standard output is
// collected up to a bound; when it outlives its time it is killed with its group.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChildOutcome {
    int spawn_error = 0;     // errno when the program could not be started; nothing below is set then
    bool timed_out = false;  // killed because it ran past the time limit
    bool overflow = false;   // killed because it wrote more than the output bound
    bool exited = false;     // ended by exit(); exit_code is valid
    int exit_code = -1;
    int signal = 0;          // the signal that ended it, when it did not exit
    std::string out;         // what it wrote to standard output (at most the bound)
};

// Runs argv[0] (a path) with the arguments argv[1..] and waits at most timeout_ms for it to end.
ChildOutcome run_helper(const std::vector<std::string>& argv, uint64_t max_output, int timeout_ms);

// Caps the calling process itself, for a helper about to read hostile data: address space (bytes),
// CPU time (seconds), no core dumps and no files written (RLIMIT_FSIZE 0; pipes are not files).
// Returns false when a limit could not be set.
bool limit_this_process(uint64_t address_space, unsigned cpu_seconds);

// The folder holding the running program, if the system tells.
std::optional<std::filesystem::path> own_program_dir();

}  // namespace platform
