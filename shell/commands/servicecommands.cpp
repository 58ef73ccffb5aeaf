/*
 * Answers the page's service commands by gathering folders, configuration and engines and passing
 * them to the service tasks as arguments. The task's result goes back as the Answer; only the
 * problem log export turns an error into a failed one.
 */
#include "shell/commands/servicecommands.h"

#include "shell/frame/applog.h"
#include "shell/frame/folders.h"
#include "shell/services/agreement.h"
#include "shell/services/problemlog.h"
#include "shell/services/records.h"
#include "shell/services/security.h"
#include "shell/services/usage.h"
#include "shell/services/versioncheck.h"

namespace shell {

Answer cmd_list_export_records(const Call&) {
    return Answer::of(list_export_records_at(export_records_path(app_data_dir())));
}

Answer cmd_export_problem_log(const Call& call) {
    ProblemLogInput in;
    in.desktop = desktop_dir();
    in.logs_dir = logs_dir();
    in.engine = call.state.config.core_exe;
    in.config_source = call.state.config.source;
    in.security_software = detect_security_software();
    in.engines = call.state.engines.get();
    auto r = export_problem_log_task(in);
    if (!r) return Answer::fail(r.error());
    // The path is needed only for the log line: a result without one is still answered as a
    // success.
    if (auto it = r->find("path"); it != r->end() && it->is_string())
        app_log("log", "导出问题日志 → " + it->get<std::string>());
    return Answer::of(*r);
}

Answer cmd_check_version(const Call& call) {
    return Answer::of(check_version_task(call.state.config.service_base));
}

Answer cmd_report_event(const Call& call) {
    const std::string name = arg_text(call, "name");
    // Nothing to send for another name: answered without a request.
    if (!is_usage_event(name)) return Answer::of({{"ok", false}});
    // The same folder serves the agreement check and the task. Acceptance is asked for on each
    // call and passed on, not decided here.
    const auto data = app_data_dir();
    return Answer::of(report_event_task(call.state.config.service_base, name, agreement_accepted_in(data), data));
}

}  // namespace shell
