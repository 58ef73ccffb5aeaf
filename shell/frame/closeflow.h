#pragma once
// Closing the main window always asks first, naming the work still running; on OK the application quits
// with exit code 0, its engine work stopped first. The question is put by whoever shows it (a dialog
// in the window, a {"question":...} line in lumivor-invoke).
#include <functional>
#include <string>

#include "shell/frame/appstate.h"

namespace shell {

// The question for the state as it is now: a scan whose engine still runs, else a running export, else
// a scan of this run that has ended, else the plain one. Each names what quitting loses.
std::string close_question(AppState& state);
std::string close_question(bool scanning, bool exporting, bool scanned = false);

struct CloseActions {
    std::function<bool(const std::string& question)> confirm;  // true on OK; may run a nested main loop
    std::function<void(int code)> quit;                        // stops all engine work, then ends
};

enum class CloseOutcome {
    pass,      // already confirmed: let the window close
    kept,      // the user said no (or a question is already open): the window stays
    quitting,  // confirmed: work stopped, exit requested
};

// Main loop, for every close request (the close button, lumivor-invoke's close). A signal asks nobody:
// a logout must be able to end the program.
CloseOutcome on_close_requested(AppState& state, const CloseActions& actions);

}  // namespace shell
