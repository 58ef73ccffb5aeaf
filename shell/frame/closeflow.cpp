#include "shell/frame/closeflow.h"

namespace shell {
namespace {

bool g_question_open = false;  // main loop only

}  // namespace

std::string close_question(bool scanning, bool exporting) {
    if (scanning) return "正在扫描，确定退出？";
    if (exporting) return "正在恢复文件，确定退出？";
    return "退出Lumivor·恢复？";
}

std::string close_question(AppState& state) {
    // A scan whose engine has ended by itself is over: nothing to warn about.
    auto job = state.scans.current();
    const bool scanning = job && !job->shared->done.load();
    bool exporting = false;
    {
        std::lock_guard lock(state.export_record.mutex);
        exporting = state.export_record.run.pid != 0;
    }
    return close_question(scanning, exporting);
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
