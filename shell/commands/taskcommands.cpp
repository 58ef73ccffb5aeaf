/*
 * Answers the page's requests along one recovery: list the disks, plan a target, scan or resume,
 * preview, check and export. The commands take the page's texts apart, hold them against a device
 * list or against planned_places(), and hand on to the engine what passed. Planning and starting a
 * scan record the plan's folders in planned_places(); resume, preview, check and export later look
 * their session up there, and check and export their destination as well. So a plan has to come
 * first in the same run of the program. Failures go back to the page as text.
 */
#include "shell/commands/taskcommands.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/utf8.h"
#include "platform/files.h"
#include "shell/base/events.h"
#include "shell/commands/exportoutcome.h"
#include "shell/commands/guards.h"
#include "shell/commands/targetplan.h"
#include "shell/frame/applog.h"
#include "shell/frame/folders.h"
#include "shell/runner/exportcheck.h"
#include "shell/runner/exportrun.h"
#include "shell/runner/preview.h"
#include "shell/runner/previewgate.h"
#include "shell/services/records.h"

namespace shell {
namespace {

// Gathers the planner's view of the user and the process. Without a home folder `home` is an empty
// string. The disk sizes stay empty here, as this function has no device list to take them from.
PlanSetting plan_setting() {
    PlanSetting s;
    s.home = user_home().value_or(std::filesystem::path()).string();
    s.user = ::geteuid();
    s.pid = ::getpid();
    s.log = [](std::string_view category, std::string_view message) { app_log(category, message); };
    return s;
}

// The page's refusal forms for a destination this run did not plan.
nlohmann::json destination_refusal() {
    return {{"ok", false}, {"kind", "target"}, {"message", kCannotSaveHere}};
}

// Call this only with a plan that succeeded: it makes the plan's folders acceptable to the later
// commands. The asset roots get the work folder alone, not the target.
void remember(AppState& state, const TargetPlan& plan) {
    planned_places().remember_plan(plan);
    state.asset_roots.allow(plan.work);
}

// Waits (past the stop watchdog's forced end) for the registered scan when it writes into `session`.
bool scan_of_session_ended(AppState& state, const std::string& session) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(35);
    for (;;) {
        // Asked anew in every round, since another scan may have become the current one while this
        // slept.
        auto job = state.scans.current();
        auto announced = job ? job->session() : std::nullopt;
        // A job that has announced no session yet, or a different one, does not hold this session
        // up, so the usual case returns in the first round without sleeping.
        if (!announced || *announced != session || job->shared->done.load()) return true;
        // Tested after the state, so a scan that ends during the last sleep still counts as ended.
        // With sleeps of 200 ms the wait gives up shortly after 35 s.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Why the disk under `device` in a list made now is not the card the page chose; nothing when it is, or
// when the page named no card.
std::optional<std::string> not_chosen(const nlohmann::json& list, const std::string& device,
                                      const std::optional<ChosenCard>& card) {
    if (!card) return std::nullopt;
    const auto number = physical_drive_number(device);
    // A device text without a drive number is refused at once, without a look at the list.
    // Otherwise the list's entry for that number is held against the card the page named.
    std::optional<std::string> refusal = number ? chosen_card_refusal(list, *number, *card) : kNotTheChosenCard;
    if (refusal)
        app_log("scan", "所选的卡（指纹 " + lumivor::utf8_lossy(card->fingerprint) + "）在 " + lumivor::utf8_lossy(device) +
                            " 上用不了：" + *refusal);
    return refusal;
}

// One gate for the whole process, made at the first call; a gate per call could not see the other
// previews of the same session.
OncePerKey<Answer>& preview_gate() {
    static OncePerKey<Answer> gate;
    return gate;
}

}  // namespace

Answer cmd_list_devices(const Call& call) {
    auto list = call.state.lister.list(call.state.config.core_exe);
    if (!list.ok()) return Answer::fail(list.error());
    return Answer::of(*list);
}

// A card that is gone is a good answer with "present" false. A failure means that the device text
// names no drive or that the question itself could not be answered, so the page must keep the two
// apart.
Answer cmd_watch_card(const Call& call) {
    const auto number = physical_drive_number(arg_text(call, "device"));
    if (!number) return Answer::fail(kNoSuchCard);
    auto present = call.state.card_watch.present(call.state.config.core_exe, *number);
    if (!present.ok()) return Answer::fail(present.error());
    return Answer::of({{"present", *present}});
}

Answer cmd_plan_target(const Call& call) {
    const std::string device = arg_text(call, "device");
    const std::optional<std::string> parent = arg_opt_text(call, "parent");
    const std::optional<ChosenCard> card = arg_opt_card(call, "card");
    // Only a card that is there now is planned for: a list begun before this call may predate its removal.
    auto list = call.state.lister.list(call.state.config.core_exe);
    if (!list.ok()) return Answer::fail(list.error());
    // Comes before planning because planning creates folders: for the wrong card nothing should be
    // made on disk. When the page sent no card this passes, and plan_target_on still checks that
    // the device is in the list.
    if (auto wrong = not_chosen(*list, device, card)) return Answer::fail(*wrong);
    PlanResult r = plan_target_on(*list, device, parent, plan_setting());
    if (!r.ok()) return Answer::fail(r.error());
    // Reached by successful plans only, so a refused one neither replaces the remembered plan nor
    // opens a folder to the page.
    remember(call.state, *r);
    return Answer::of(plan_to_json(*r));
}

// Takes a ticket, checks the card, checks the target again and then starts the engine. Until
// scans.start gets the ticket, a return must abandon it first, as the three early ones do; a new
// check added in between needs the same.
Answer cmd_start_scan(const Call& call) {
    const std::string device = arg_text(call, "device");
    const std::optional<std::string> target_path = arg_opt_text(call, "targetPath");
    const std::optional<ChosenCard> card = arg_opt_card(call, "card");
    const uint64_t ticket = call.state.scans.begin_start();
    app_log("scan", "开始扫描 " + lumivor::utf8_lossy(device));
    auto list = call.state.lister.list(call.state.config.core_exe);
    if (!list.ok()) {
        call.state.scans.abandon(ticket);
        return Answer::fail(list.error());
    }
    if (auto wrong = not_chosen(*list, device, card)) {
        call.state.scans.abandon(ticket);
        return Answer::fail(*wrong);
    }
    // The plan that comes out need not be the one the page saw: with a missing or blank targetPath
    // the planner picks anew. What follows therefore uses the plan, not targetPath.
    PlanResult r = recheck_on(*list, device, target_path, plan_setting());
    if (!r.ok()) {
        call.state.scans.abandon(ticket);
        return Answer::fail(r.error());
    }
    const TargetPlan* plan = &*r;
    remember(call.state, *plan);
    // Must follow remember, which enters the folders the plan created as unused. In the other
    // order they would stay listed as unused, and be up for removal if empty, while a scan works
    // in them.
    planned_places().mark_used(plan->work);
    app_log("scan", "开扫前复核通过：目标=" + lumivor::utf8_lossy(plan->target) + " 工作区=" +
                        lumivor::utf8_lossy(plan->work) + " 所在盘=" + optional_number(plan->disk));
    auto started = call.state.scans.start(
        ticket, ScanRequest{device, plan->work, std::nullopt, plan->target, disk_size_for_device(device, *list).size});
    if (!started.ok()) return Answer::fail(started.error());
    // The page needs both paths back, as they may differ from what it sent. "session_live" is null
    // when the scan started without a session to report.
    return Answer::of({{"target", lumivor::utf8_lossy(plan->target)},
                       {"sessions_root", lumivor::utf8_lossy(plan->work)},
                       {"session_live", *started ? nlohmann::json(**started) : nlohmann::json(nullptr)}});
}

Answer cmd_resume_scan(const Call& call) {
    const std::string device = arg_text(call, "device");
    const std::string session = arg_text(call, "session");
    const std::optional<ChosenCard> card = arg_opt_card(call, "card");
    // Checked before anything is stopped or created: the session must be one this run's scans made.
    if (!physical_drive_number(device)) return Answer::fail(kNoSuchCard);
    auto real = checked_session(session, planned_places());
    if (!real) return Answer::fail(no_session_text(session, planned_places()));
    if (card) {
        // The card may have come back under another number since the page last looked.
        auto list = call.state.lister.list(call.state.config.core_exe);
        if (!list.ok()) return Answer::fail(list.error());
        if (auto wrong = not_chosen(*list, device, card)) return Answer::fail(*wrong);
    }
    // Taken after the last check, so the refusals above have no ticket to abandon.
    const uint64_t ticket = call.state.scans.begin_start();
    auto started =
        call.state.scans.start(ticket, ScanRequest{device, std::nullopt, *real, std::nullopt, card ? card->size : 0});
    if (!started.ok()) return Answer::fail(started.error());
    return Answer::of({{"session_live", *started ? nlohmann::json(**started) : nlohmann::json(nullptr)}});
}

Answer cmd_run_preview(const Call& call) {
    const std::string session = arg_text(call, "session");
    auto real = checked_session(session, planned_places());
    if (!real) return Answer::fail(no_session_text(session, planned_places()));
    const std::string engine = call.state.config.core_exe;
    // The key is the checked path, not the page's text. The body borrows locals of this function
    // by reference, so it has to run before the call returns.
    return preview_gate().run(*real, [&]() -> Answer {
        // The organize step may only start once the scan writing into this session has ended.
        if (!scan_of_session_ended(call.state, *real)) return Answer::fail("扫描还没结束，请稍后再试");
        auto r = run_preview_body(
            engine, *real, [](const std::string& c, const std::string& m) { app_log(c, m); }, call.state.engines.get());
        if (!r.ok()) return Answer::fail(r.error());
        // Opened to the page only once the preview has succeeded; a failed run leaves the asset
        // roots as they were.
        call.state.asset_roots.allow(*real);
        return Answer::of_writer(std::move(*r));
    });
}

Answer cmd_check_recover(const Call& call) {
    const std::string session = arg_text(call, "session");
    const std::string dest = arg_text(call, "dest");
    const std::vector<std::string> files = arg_texts(call, "files");
    auto real = checked_session(session, planned_places());
    if (!real) return Answer::fail(no_session_text(session, planned_places()));
    // The destination must be a target this run planned or a folder it exported to; another path
    // is turned down before the engine is asked.
    if (!planned_places().is_destination(dest)) return Answer::of(destination_refusal());
    auto r = check_recover_body(call.state.config.core_exe, *real, dest, files, call.state.engines.get());
    if (!r.ok()) return Answer::fail(r.error());
    return Answer::of(*r);
}

Answer cmd_export_files(const Call& call) {
    const std::string session = arg_text(call, "session");
    const std::string dest = arg_text(call, "dest");
    // The list may be missing here, unlike in cmd_check_recover, and is then passed on as an empty
    // one.
    const std::vector<std::string> files = arg_opt_texts(call, "files").value_or(std::vector<std::string>{});
    auto real = checked_session(session, planned_places());
    if (!real) return Answer::fail(no_session_text(session, planned_places()));
    if (!planned_places().is_destination(dest)) return Answer::fail(kCannotSaveHere);
    auto r = run_export(call.state.config.core_exe, *real, dest, files, call.state.export_record, *call.state.engines,
                        [](const std::string& name, const nlohmann::json& payload) { emit_event(name, payload); });
    if (!r.ok()) return Answer::fail(r.error());
    // A copy, because the record or its error is added to it below.
    nlohmann::json outcome = *r;
    const ExportSummary summary = summarize_export(outcome);
    app_log("export", summary.log_line());
    // Refused before the first file: the engine's message alone. Not "some files failed" but an export
    // that never started.
    if (summary.refused_before_copying()) {
        auto stderr_text = outcome.find("stderr");
        // A missing or non-text "stderr" counts as empty. For example " disk full\n" is shown as
        // "disk full", while a blank one gives the fixed sentence below.
        std::string message(lumivor::trim_unicode(stderr_text != outcome.end() && stderr_text->is_string()
                                                     ? stderr_text->get<std::string>()
                                                     : std::string()));
        return Answer::fail(message.empty() ? "恢复没有开始。" : message);
    }
    // The folder really written to can differ from `dest`. Remembering it lets a later check or
    // export name it and pass the destination test.
    if (!summary.actual_dest.empty()) planned_places().remember_destination(summary.actual_dest);
    if (auto input = summary.record_input(session)) {
        auto rec = append_export_record_to(export_records_path(app_data_dir()), *input);
        if (rec) {
            outcome["record"] = *rec;
        } else {
            // The export has already run, so a record that could not be written is reported beside
            // the outcome and does not turn the answer into a failure.
            outcome["record_error"] = rec.error();
        }
    }
    return Answer::of(outcome);
}

}  // namespace shell
