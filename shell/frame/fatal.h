#pragma once
// Fatal internal errors of the shell: each is written to the application log (category "panic") the
// moment it is raised, on whatever thread, before it takes its course: a background job answers its
// command with it, the main thread ends the program with exit code 101.
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace shell {

class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Logs "{message} @ {file}:{line}" and throws FatalError(message).
[[noreturn]] void fatal_error(const std::string& message,
                              std::source_location where = std::source_location::current());

// The log entry itself; an empty file stands for an unknown place.
void panic_hook(std::string_view message, std::string_view file, unsigned line);

// A compiler's file name as a path inside the project ("shell/main.cpp"), never the build machine's.
std::string project_relative(std::string_view file);

// Logs an uncaught exception before the program ends, takes the last step (below), then hands on to the
// handler installed before.
void install_panic_hook();

// What must happen before the program ends on an uncaught exception: engine work stopped. It runs on a
// thread of its own and is given two seconds: the failing thread may hold a lock it needs.
void set_last_step(std::function<void()> step);

}  // namespace shell
