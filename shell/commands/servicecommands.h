#pragma once
// The commands the support services answer: the export history, the problem log on the desktop, the
// version check and the usage events.
#include "shell/commands/commands.h"

namespace shell {

Answer cmd_list_export_records(const Call& call);
Answer cmd_export_problem_log(const Call& call);
Answer cmd_check_version(const Call& call);
Answer cmd_report_event(const Call& call);

}  // namespace shell
