#pragma once
// The commands that answer at once on the main loop (and relaunch and the folder picker, which wait for
// the user in a job): quitting, asking for administrator rights, opening a folder, consent, path facts, bootstrap.
#include "shell/commands/commands.h"

namespace shell {

Answer cmd_quit(const Call& call);
Answer cmd_cancel_scan(const Call& call);
Answer cmd_relaunch(const Call& call);
Answer cmd_bootstrap(const Call& call);
Answer cmd_open_path(const Call& call);
Answer cmd_free_space(const Call& call);
Answer cmd_path_check(const Call& call);
Answer cmd_accept_agreement(const Call& call);
Answer cmd_pick_folder(const Call& call);

}  // namespace shell
