#pragma once
// Ending all engine work when the shell quits: the scan is asked to stop and given a little time to
// write its reports, then every engine still running has its tree ended; an export is ended at once.
#include "shell/enginerun.h"
#include "shell/exportrun.h"
#include "shell/scanjob.h"

namespace shell {

// Returns once no engine of this shell runs any more (at most quit_grace_ms for scans, plus the ending).
void stop_all(ScanControl& scans, ExportRecord& export_record, EngineRegistry& registry, int quit_grace_ms = 10000);

}  // namespace shell
