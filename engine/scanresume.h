#pragma once
// Resuming an interrupted scan: PhotoRec's own resume file gives the command string, the furthest
// position known from it or from the earlier run's progress records is put into it, and the earlier
// run's elapsed time is carried into the new report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/result.h"

namespace salvor {

struct ResumePlan {
    std::string command;      // the PhotoRec command string that replaces --cmd
    bool from_start = false;  // PhotoRec had not yet begun carving: the search starts over from sector 0
};

// The command string from the second line of photorec.ses and the sector of the earlier run's last
// carving-pass progress record. Errors are the "只能从头扫" texts (exit 7).
//
// Of the file's settings only the partition it searched and its block size are kept, rebuilt in the
// engine's own words ("partition_i386,1,blocksize,4096,search"); the file belongs to the user, and a
// pass status other than one of a carving pass is no file of PhotoRec's ("断点文件格式不认识").
//
// A position is only ever taken from evidence of the carving pass: while PhotoRec still looks for
// the block offset (status find_offset) the positions it reaches say nothing about what was carved,
// and a resume from there would skip everything before it; such a session starts over instead.
Result<ResumePlan> rebuild_resume_command(std::string_view ses_second_line,
                                          std::optional<uint64_t> screen_position);

// The sector of the last screen record of a progress.jsonl text, walking from the end; lines that do
// not qualify are passed over. The records do not say which pass wrote them: when the run began with
// PhotoRec's offset pass (`offset_pass_ran`), whose sectors say nothing about carving, a record counts
// only when the sectors went back down before it, that is when it belongs to a later (carving) pass.
std::optional<uint64_t> carving_screen_position(std::string_view progress_text, bool offset_pass_ran);

// The same from the session's engine folder: progress.jsonl, read line by line, and photorec.log of
// the same run, which tells whether the offset pass ran (assumed when the log cannot be read).
std::optional<uint64_t> carving_screen_position_in(const std::filesystem::path& engine_folder);

// The earlier run's total elapsed seconds from a scan-report.json text ("total_elapsed_sec", else
// "elapsed_sec"); 0 when neither holds a finite, non-negative number.
double earlier_elapsed_seconds(std::string_view report_text);

// Everything above, from a session folder: engine/photorec.ses, engine/progress.jsonl.
Result<ResumePlan> plan_resume(const std::filesystem::path& session_dir);

// scan-report.json of the session folder, 0 when it cannot be read.
double earlier_elapsed_in(const std::filesystem::path& session_dir);

}  // namespace salvor
