#pragma once
// Resuming an interrupted scan: PhotoRec's own resume file gives the command string, the furthest
// position known from it or from the earlier run's progress records, held back to the first sector of a
// file that run left cut off, is put into it, and the earlier run's elapsed time is carried into the new
// report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/card/scannedcard.h"

namespace salvor {

// Why a resume does not go on with the disk it was given, as she reads it on standard error, and the exit
// code the window words its answer by: kExitResumeOtherCard for a disk that is not the scanned card, or
// cannot be told from another card alike; kExitFailed for a disk the engine may not or cannot read, and
// for a record it cannot trust. `now` is the disk as identified at the resume's start.
struct ResumeRefusal {
    int code = 0;
    std::string text;
};
ResumeRefusal resume_refusal(const CardProblem& why, const SessionIdentity& recorded, const DeviceIdentity& now);

struct ResumePlan {
    std::string command;      // the PhotoRec command string that replaces --cmd
    bool from_start = false;  // PhotoRec had not yet begun carving: the search starts over from sector 0
    // Why the break-point file was not taken, and where the resume goes on from instead; empty when it
    // was (or there was none to take).
    std::string distrusted = {};
    double earlier_elapsed_sec = 0;  // what the earlier runs took, carried into the new report
    uint64_t position = 0;           // the sector the search goes on from (0: from the start)
    uint64_t total_sectors = 0;      // the sectors searched in all, as the earlier run's progress counted them (0: unknown)
};

// The command string from the second line of photorec.ses, the sector of the earlier run's last
// carving-pass progress record and `whole_from`, the first sector of a product that run may have left cut
// off (whole_file_limit). Errors are the "只能从头扫" texts (exit 7).
//
// Of the file's settings only the partition it searched and its block size are kept, rebuilt in the
// engine's own words ("partition_i386,1,blocksize,4096,search"); the file belongs to the user, and a
// pass status other than one of a carving pass is no file of PhotoRec's ("断点文件格式不认识").
//
// The position is the furthest the earlier run is known to have got to, but never past `whole_from`:
// PhotoRec finds a file only at its first sector, so a resume from past it would never bring back
// whole the file the earlier run was still writing. It is only ever taken from evidence of the carving
// pass: PhotoRec writes its file when it starts, still looking for the block offset (status
// find_offset), and then only every few minutes, so such a file takes the carving pass's own progress,
// and without that the search starts over.
//
// The file is checked against what is known of the run without it (`run`): a position past the card,
// or a block size other than the one the run's carving pass searched by, is no break point of that run.
// The file is then not taken at all: the search goes on from the carving pass's own progress, by the
// run's block size, else from the start, and `distrusted` says so.
struct RunBounds {
    std::optional<uint64_t> card_sectors;  // the card's size in sectors of 512 bytes
    uint64_t block_size = 0;               // of the run's carving pass, in bytes (0: not known)
};
lumivor::Result<ResumePlan> rebuild_resume_command(std::string_view ses_second_line, std::optional<uint64_t> screen_position,
                                                   std::optional<uint64_t> whole_from, const RunBounds& run = {});

// The sector of the last carving-pass screen record of a progress.jsonl text; records of another mode
// are passed over, and a line that is no record of ours (not JSON, a member of the wrong kind) is an
// error naming it. The records do not say which pass wrote them: when the run began with PhotoRec's
// offset pass (`offset_pass_ran`), whose sectors say nothing about carving, a record counts only when
// the sectors went back down before it or it counts files found, that is when it belongs to a later
// (carving) pass: the offset pass only counts headers.
lumivor::Result<std::optional<uint64_t>> carving_screen_position(std::string_view progress_text, bool offset_pass_ran);

// The same from the session's engine folder: progress.jsonl, read line by line (a last line cut short
// by the end of its writer is passed over; a missing file has no position), and photorec.log of the same
// run, which tells whether the offset pass ran (assumed when the log cannot be read). With the position
// comes the count of sectors the records measured it against (0 when none said).
struct CarvingPosition {
    std::optional<uint64_t> sector;
    uint64_t total_sectors = 0;
};
lumivor::Result<CarvingPosition> carving_screen_position_in(const std::filesystem::path& engine_folder);

// The first sector of a product the session's last PhotoRec run may have left cut off, if it has any:
// one its report does not list as finished (PhotoRec was ended while writing it, or before its report
// took in the last files), and, when reading failed (`reading_failed`: the card was pulled or stopped
// answering), the last one that began at or before `reached`, where reading stopped. Product names carry
// their first sector; the index keeps the names of products the shown results have consumed.
// Errors: a report.xml or index.json that is there but cannot be read as one.
lumivor::Result<std::optional<uint64_t>> whole_file_limit(const std::filesystem::path& session_dir, uint64_t reached,
                                                          bool reading_failed);

// What a resume takes from the earlier run's scan-report.json: its total elapsed seconds
// ("total_elapsed_sec", else "elapsed_sec"; 0 when neither holds a non-negative number) and whether the
// card stopped being read before the scan's end ("cut_short"). A missing report gives 0 and false; one
// that cannot be read, or that is no report of ours, is an error naming it.
struct EarlierReport {
    double elapsed_sec = 0;
    bool cut_short = false;
    // Where it says reading stopped ("stop_sector"), where it stopped early: the point its words and
    // figures gave her.
    std::optional<uint64_t> stop_sector;
};
lumivor::Result<EarlierReport> read_earlier_report(const std::filesystem::path& session_dir);

// Everything above, from a session folder: engine/photorec.ses, engine/progress.jsonl and the carving
// folders. Nothing past the first read that failed (photorec.log) counts as searched. A scan cut short by
// its card (scan-report.json says "cut_short") has no break point, PhotoRec having ended its pass as if
// done: it goes on from where its carving pass's progress got to, held back to where reading stopped, but
// only when PhotoRec could read the card's table (ReadErrors::table_unread); else, and when nothing says
// the search got anywhere, from the start. Such a scan never goes on from past the point its report
// gave. `card_bytes`, the size of the card the resume reads, bounds what the break point and the log
// may name. Every file is the user's: read without following a link, never a FIFO or device, each
// within a cap; one that cannot be read so is an error naming it.
lumivor::Result<ResumePlan> plan_resume(const std::filesystem::path& session_dir,
                                        std::optional<uint64_t> card_bytes = std::nullopt);

}  // namespace salvor
