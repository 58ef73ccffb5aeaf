#pragma once
// Console interrupts: Ctrl+C (SIGINT) and Ctrl+\ (SIGQUIT) never end the engine; they only raise the
// process-wide stop flag, which a running scan watches.

namespace platform {

// Installs the handlers (SIGINT, SIGQUIT set the flag; SIGPIPE ignored; SIGTERM, SIGHUP untouched).
void install_stop_handlers();

// True once an interrupt arrived (or raise_stop); never cleared.
bool stop_requested();

// Raises the flag as an interrupt does.
void raise_stop();

}  // namespace platform
