/*
 * Answers the page's requests about the window and its surroundings: quitting, cancelling, the
 * engine helper, the start-up facts, folders, free space and the user's consent. Each command
 * hands the work to a helper and turns its result into an Answer, where a plain null stands for
 * "done" or "nothing to tell" and a failure carries text. They depend on no order among
 * themselves.
 */
#include "shell/commands/windowcommands.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/timestamp.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/base/events.h"
#include "shell/base/jsontext.h"
#include "shell/base/pathinfo.h"
#include "shell/commands/bootstrap.h"
#include "shell/commands/folderpicker.h"
#include "shell/commands/openpath.h"
#include "shell/commands/relaunch.h"
#include "shell/frame/applog.h"
#include "shell/frame/folders.h"
#include "shell/services/agreement.h"

namespace shell {
Answer cmd_quit(const Call& call) {
    quit_through(call.host, call.state, 0);
    return Answer::of(nullptr);
}

// The answer is null whatever cancel did, so the page cannot learn from it whether a scan was
// running or has ended.
Answer cmd_cancel_scan(const Call& call) {
    call.state.scans.cancel();
    return Answer::of(nullptr);
}

// The window goes on as it is; from now on its engines are the helper's. One helper, and so one password
// question, per window.
Answer cmd_relaunch(const Call&) {
    // A second request succeeds without starting anything.
    if (engine_helper()) return Answer::of(nullptr);
    const RelaunchOutcome r = start_engine_helper(engine_helper_path());
    // Logged before the outcome is tested, so that successes and failures both leave a line.
    app_log("relaunch", relaunch_log_line(r));
    if (!r.started()) return Answer::fail(relaunch_failure_text(r));
    return Answer::of(nullptr);
}

// Collects the facts the page starts with and changes nothing in the state, which it reads through
// a const reference.
Answer cmd_bootstrap(const Call& call) {
    const AppState& s = call.state;
    BootstrapFacts f;
    f.elevated = engines_elevated();
    f.core_exe = s.config.core_exe;
    f.photorec = s.config.photorec;
    f.config_source = s.config.source;
    f.copyright_no = s.config.copyright_no;
    f.support_qr = s.config.support_qr;
    f.desktop = desktop_dir().string();
    // When the program's folder cannot be found, install_dir keeps its default and the rest is
    // still sent.
    if (auto dir = platform::own_program_dir()) f.install_dir = dir->string();
    const AgreementState agreement = agreement_state_in(app_data_dir());
    f.agreement_accepted = agreement.accepted;
    // A problem with the stored consent goes to the log and does not fail the start; the page sees
    // the accepted flag alone.
    if (!agreement.problem.empty()) app_log("agreement", agreement.problem);
    f.demo = s.dev.demo;
    f.demo_empty = s.dev.demo_empty;
    f.demo_uac = s.dev.demo_uac;
    f.dev_session = s.dev.dev_session;
    f.dev_screen = s.dev.dev_screen;
    f.dev_stage = s.dev.dev_stage;
    f.dev_dest = s.dev.dev_dest;
    return Answer::of(bootstrap_object(f));
}

Answer cmd_open_path(const Call& call) {
    // The path is resolved and may be refused here, before a folder is opened; both steps have
    // their own failure text.
    auto t = open_target(arg_text(call, "path"));
    if (!t) return Answer::fail(t.error());
    if (auto err = open_folder(*t)) return Answer::fail(*err);
    return Answer::of(nullptr);
}

Answer cmd_free_space(const Call& call) {
    auto space = free_space_of(arg_text(call, "path"));
    // Unknown space is null, not a failure and not 0, which would read as a full disk.
    if (!space) return Answer::of(nullptr);
    return Answer::of({{"free", space->free}, {"total", space->total}});
}

Answer cmd_path_check(const Call& call) {
    PathCheck c = path_check(arg_text(call, "path"));
    return Answer::of({{"exists", c.exists}, {"is_dir", c.is_dir}});
}

Answer cmd_accept_agreement(const Call&) {
    auto r = accept_agreement_in(
        app_data_dir(), lumivor::local_timestamp(),
        [](const std::filesystem::path& d) { return !platform::create_folders(d.string()); });
    if (!r.ok()) return Answer::fail(r.error());
    return Answer::of(*r);
}

Answer cmd_pick_folder(const Call&) {
    auto p = pick_folder_blocking();
    if (!p) return Answer::fail(p.error());
    // Two levels: a picker that failed was handled above, while one that ended without a folder
    // gives null.
    return Answer::of(*p ? nlohmann::json(**p) : nlohmann::json(nullptr));
}

}  // namespace shell
