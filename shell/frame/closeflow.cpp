#include "shell/frame/closeflow.h"

namespace shell {
namespace {

bool g_question_open = false;  // main loop only

}  // namespace

// A new window knows none of this run's scans: what they found stays in the save place's hidden work
// folder, but cannot be opened or recovered from the window again. The question says so.
std::string close_question(bool scanning, bool exporting, bool scanned) {
    if (scanning) return "正在扫描，确定退出？\n\n退出后扫描会停下，这次找到的文件也不能再从窗口里打开和恢复了。";
    if (exporting)
        return "正在恢复文件，确定退出？\n\n退出后还没恢复完的文件就不恢复了，这次找到的文件也不能再从窗口里打开了。";
    if (scanned)
        return "退出Lumivor·恢复？\n\n退出后，这次扫描找到的文件就不能再从窗口里打开和恢复了。还没恢复的文件，请先恢复再退出。";
    return "退出Lumivor·恢复？";
}

std::string close_question(AppState& state) {
    // A scan whose engine has ended by itself is over: nothing to warn about.
    auto job = state.scans.current();
    const bool scanning = job && !job->shared->done.load();
    const bool scanned = job && !scanning;
    bool exporting = false;
    {
        std::lock_guard lock(state.export_record.mutex);
        exporting = state.export_record.run.pid != 0;
    }
    return close_question(scanning, exporting, scanned);
}

CloseOutcome on_close_requested(AppState& state, const CloseActions& actions) {
    if (quit_confirmed.load()) return CloseOutcome::pass;
    // The question runs a nested main loop; a second request meanwhile must not stack a second one.
    if (g_question_open) return CloseOutcome::kept;
    struct Open {
        Open() { g_question_open = true; }
        ~Open() { g_question_open = false; }
    };
    bool ok;
    {
        Open open;
        ok = actions.confirm(close_question(state));
    }
    if (!ok) return CloseOutcome::kept;
    quit_confirmed.store(true);
    actions.quit(0);
    return CloseOutcome::quitting;
}

}  // namespace shell
