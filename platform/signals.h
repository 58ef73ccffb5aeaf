#pragma once
// Console interrupts: Ctrl+C (SIGINT) and Ctrl+\ (SIGQUIT) never end the engine; they only raise the
// process-wide stop flag, which a running scan watches. A request to end (SIGTERM, SIGHUP) goes to a
// thread of its own, which lets the engine end in good order.
#include <functional>

namespace platform {

// Installs the handlers (SIGINT, SIGQUIT set the flag; SIGPIPE ignored; SIGTERM, SIGHUP untouched).
void install_stop_handlers();

// True once an interrupt arrived (or raise_stop); never cleared.
bool stop_requested();

// Raises the flag as an interrupt does.
void raise_stop();

// SIGTERM and SIGHUP, from now on, run `on_end` (with the signal's number) on a thread of its own
// instead of ending the process where it stands. Called while the program has only its first thread,
// so that every thread it starts leaves the two signals to that one; programs it starts get the defaults
// again.
void watch_end_signals(std::function<void(int)> on_end);

}  // namespace platform
