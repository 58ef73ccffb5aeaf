/*
 * Binds each name a page call can carry to the function that does the work and to the place where
 * it runs. handle_call searches this table, runs a window entry on the spot and hands a task entry
 * to the thread pool.
 */
#include <vector>

#include "shell/commands.h"
#include "shell/resumeinfo.h"
#include "shell/servicecommands.h"
#include "shell/taskcommands.h"
#include "shell/windowcommands.h"

namespace shell {
namespace {

// A missing or non-text session makes arg_text throw ArgumentError; it is left to pass, since
// run_body turns it into a failed answer.
Answer cmd_resume_info(const Call& call) {
    auto r = resume_info(arg_text(call, "session"));
    if (!r.ok()) return Answer::fail(r.error);
    return Answer::of(*r.value);
}

}  // namespace

// The span looks into a static built on the first call and kept until the program ends, so a
// queued job may hold a pointer to its entry.
std::span<const Command> command_table() {
    // One line per command: {"name", Runs::window or Runs::task, body}. A name not listed answers
    // "未知命令：{name}". relaunch waits for the password in a job, so the window keeps drawing meanwhile.
    static const std::vector<Command> commands = {
        {"quit", Runs::window, cmd_quit},
        {"relaunch", Runs::task, cmd_relaunch},
        {"bootstrap", Runs::window, cmd_bootstrap},
        {"open_path", Runs::window, cmd_open_path},
        {"free_space", Runs::window, cmd_free_space},
        {"path_check", Runs::window, cmd_path_check},
        {"resume_info", Runs::window, cmd_resume_info},
        {"cancel_scan", Runs::window, cmd_cancel_scan},
        {"accept_agreement", Runs::window, cmd_accept_agreement},
        {"list_export_records", Runs::window, cmd_list_export_records},
        {"list_devices", Runs::task, cmd_list_devices},
        {"plan_target", Runs::task, cmd_plan_target},
        {"pick_folder", Runs::task, cmd_pick_folder},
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
