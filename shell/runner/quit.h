#pragma once
// Ending all engine work when the shell quits: the scan is asked to stop and given a little time to
// write its reports, then every engine still running has its tree ended; an export and a run to
// completion are ended at once.
#include "shell/runner/enginerun.h"
#include "shell/runner/exportrun.h"
#include "shell/runner/scanjob.h"

namespace shell {

// Returns once no engine of this shell runs any more (at most quit_grace_ms for scans, plus the ending).
void stop_all(ScanControl& scans, ExportRecord& export_record, EngineRegistry& registry, int quit_grace_ms = 10000);

// The part of stop_all that never waits for a scan: from here on nothing starts, the runs that are ended
// at once are ended, and every scan is asked to stop. For a program that is going down anyway.
void stop_all_at_once(ScanControl& scans, ExportRecord& export_record, EngineRegistry& registry);

}  // namespace shell
