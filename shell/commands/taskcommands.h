#pragma once
// The commands that do slow work in a job: the device list, planning, scans, preview, the check before
// a recovery and the recovery itself. Everything the page names is checked before it reaches the engine.
#include "shell/commands/commands.h"

namespace shell {

Answer cmd_list_devices(const Call& call);
Answer cmd_watch_card(const Call& call);
Answer cmd_plan_target(const Call& call);
Answer cmd_start_scan(const Call& call);
Answer cmd_resume_scan(const Call& call);
Answer cmd_run_preview(const Call& call);
Answer cmd_check_recover(const Call& call);
Answer cmd_export_files(const Call& call);

}  // namespace shell
