#include <vector>

#include "shell/commands/commands.h"
#include "shell/commands/guards.h"
#include "shell/commands/servicecommands.h"
#include "shell/commands/taskcommands.h"
#include "shell/commands/windowcommands.h"
#include "shell/runner/resumeinfo.h"

namespace shell {
namespace {

Answer cmd_resume_info(const Call& call) {
    const std::string session = arg_text(call, "session");
    // Like every command that takes a session: one this run's scans made, or none.
    if (!checked_session(session, planned_places()))
        return Answer::fail(no_session_text(session, planned_places()));
    auto r = resume_info(session);
    if (!r.ok()) return Answer::fail(r.error());
    return Answer::of(*r);
}

}  // namespace

std::span<const Command> command_table() {
    // One line per command: {"name", Runs::window or Runs::task, body}. A name not listed answers
    // "未知命令：{name}". relaunch waits for the password in a job, so the window keeps drawing meanwhile;
    // resume_info and list_export_records read files the user may have made any size.
    static const std::vector<Command> commands = {
        {"quit", Runs::window, cmd_quit},
        {"relaunch", Runs::task, cmd_relaunch},
        {"bootstrap", Runs::window, cmd_bootstrap},
        {"open_path", Runs::window, cmd_open_path},
        {"free_space", Runs::window, cmd_free_space},
        {"path_check", Runs::window, cmd_path_check},
        {"cancel_scan", Runs::window, cmd_cancel_scan},
        {"accept_agreement", Runs::window, cmd_accept_agreement},
        {"list_devices", Runs::task, cmd_list_devices},
        {"watch_card", Runs::task, cmd_watch_card},
        {"plan_target", Runs::task, cmd_plan_target},
        {"pick_folder", Runs::task, cmd_pick_folder},
        {"resume_info", Runs::task, cmd_resume_info},
        {"list_export_records", Runs::task, cmd_list_export_records},
        {"start_scan", Runs::task, cmd_start_scan},
        {"resume_scan", Runs::task, cmd_resume_scan},
        {"run_preview", Runs::task, cmd_run_preview},
        {"check_recover", Runs::task, cmd_check_recover},
        {"export_files", Runs::task, cmd_export_files},
        {"check_version", Runs::task, cmd_check_version},
        {"report_event", Runs::task, cmd_report_event},
        {"export_problem_log", Runs::task, cmd_export_problem_log},
    };
    return commands;
}

}  // namespace shell
