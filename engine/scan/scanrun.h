#pragma once
// One PhotoRec run of a scan: starting it, the wait loop with its stop and completion rules, and what
// the wrap-up needs afterwards. The card is handed to PhotoRec only as the device to search; this
// module writes only into the run folder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "engine/scan/photorec.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/rootrights.h"

namespace salvor {

struct ScanOptions;

struct PhotoRecRun {
    // <run>/engine/photorec.log, through the held run folder: read while the scan still holds it; for
    // root's PhotoRec, root's copy (LentCard), read while it is lent.
    std::filesystem::path log_path;
    std::optional<std::filesystem::path> newest_recovered;  // carving folder written last
    std::optional<int> exit_code;                        // PhotoRec's, as reported
    double elapsed_sec = 0;                              // start to end of the wait, drain not included
    uint64_t sector = 0;                                 // once judged, where reading stopped (reading_stopped_at)
    uint64_t total_sectors = 0;
    uint64_t files_found = 0;
    uint32_t pass = 0;
    // Where this run's lines of PhotoRec's log begin: PhotoRec adds to a log it finds, and only what it
    // carved in this run may add places to the card's sample.
    uint64_t log_from = 0;
    uint64_t leftover = 0;            // PhotoRec processes still running after the run
    bool canceled = false;            // a stop request ended it
    bool estimate_mode = false;       // the run ended in estimate mode
    bool engine_forced_finish = false;  // the completion rule ended it
    // Set when PhotoRec stopped partway through on its own (crashed, killed from outside, or stuck at
    // a prompt after it had begun): what was carved is kept and reported, but the scan is no success.
    std::optional<std::string> cut_short;
    // Cut short because the card went away or changed its size under PhotoRec (card_went_away): the
    // shell tells the user the card was pulled, however late it looks for the card itself.
    bool card_gone = false;
    uint64_t unreadable_places = 0;  // places_read_past: what the search could not read and went on past
};

// ---- Cancel file -----------------------------------------------------------------------------------

struct CancelRequest {
    std::string reason;                // "空间不足，立即收手" or "取消文件已就位"
    std::chrono::milliseconds grace;   // 300 ms or 3 s
};

// What the content of the cancel file asks for: "2" (white space around it allowed) is the low-space
// stop, anything else (also an unreadable file: no content) a user stop.
CancelRequest cancel_request_for(const std::optional<std::string>& content);

// The shell's cancel file as the engine watches it, made when the engine starts. Only a plain file
// counts as a request. The file that was there when the engine started is a leftover: it is removed
// when PhotoRec is about to start (if still unchanged) and never counts while it stays as it was, so a
// stale file cannot stop a new scan; one written after the engine started stops it. The file is hers:
// the scan, which works with her identity, looks at it, reads it and removes it as her.
class CancelWatch {
public:
    CancelWatch() = default;
    explicit CancelWatch(std::filesystem::path path);
    // Just before PhotoRec starts.
    void prepare();
    // Called every round of the wait loop.
    std::optional<CancelRequest> poll();

private:
    struct Stamp {
        uint64_t size = 0;
        std::filesystem::file_time_type mtime{};
        bool operator==(const Stamp&) const = default;
    };
    static std::optional<Stamp> plain_file_stamp(const std::filesystem::path& p);

    std::optional<std::filesystem::path> path_;
    std::optional<Stamp> at_start_;
    std::optional<Stamp> stale_;
};

// ---- Completion rule -------------------------------------------------------------------------------

// Count and byte sum of the products in the run's carving folders (the rule of count_recovered_files).
CarvedTotals carved_totals(const std::filesystem::path& run_folder, const std::vector<std::string>& excluded);

// PhotoRec sometimes stays in its menu after its last pass instead of exiting. Once the progress stands
// at 99.9 % or more, the run counts as finished when neither the number nor the total size of the
// carved files has changed for 8 seconds (a big last file still being written keeps the size moving).
// The wait loop prefers surer signs where it has them: PhotoRec's log saying it exited, or PhotoRec
// waiting for a key. Dropping below 99.9 % (a new pass) starts the watch over.
class CompletionWatch {
public:
    static constexpr std::chrono::seconds kQuiet{8};
    static constexpr double kEndPercent = 99.9;

    void reset() { last_.reset(); }
    // True once the totals have stood still for kQuiet.
    bool quiet(const CarvedTotals& totals, std::chrono::steady_clock::time_point now);
    CarvedTotals last_totals() const { return last_ ? last_->totals : CarvedTotals{}; }

private:
    struct Seen {
        CarvedTotals totals;
        std::chrono::steady_clock::time_point since;
    };
    std::optional<Seen> last_;
};

// ---- A scan that did not read the whole card ---------------------------------------------------------

// What PhotoRec's log says about searching the card: how many reads of its carving passes failed, the
// places of the card they fell in, and the last of those places, counted as its progress and its file
// names count, from the start of the partition it searched; whether its pass ended; the block size it
// searched by; and whether it could read the card's table.
struct ReadErrors {
    uint64_t count = 0;
    // Failed reads that overlap or meet are one place: a bad block is read again in pieces, and a card
    // that went away fails every read from there on, one after another.
    uint64_t places = 0;
    // Where the last place begins, taken back to the start of its block on the grid searched, and the
    // sector just past its last failed read.
    std::optional<uint64_t> last_place;
    uint64_t last_place_end = 0;
    // The carving pass logged its end ("Pass 1 +4 files"): it went through all it searched, the sectors
    // of the partition named, else of the card (0: neither named).
    bool pass_ended = false;
    uint64_t searched_sectors = 0;
    uint64_t block_size = 0;  // of the carving pass, in bytes (0: none logged)
    // PhotoRec could read no table on the card and searched the whole card in its place ("Partition
    // table type defaults to None", a partition line ending "[Whole disk]"): its sectors name no place in
    // a partition of the card's own.
    bool table_unread = false;
};

// The "read err" lines of PhotoRec's log `log` ("file_pread(3,904,buffer,2096496(259/125/46)) read err:
// ..."), read through a line at a time (each cut at a length no line of PhotoRec's reaches), never
// through a link, never a special file, and up to a size no log of a card reaches. Only those of a
// carving pass count ("Pass 1 (blocksize=4096) STATUS_EXT2_OFF" up to the next "Pass" line): reads that
// check the card's end, read its tables or look for its block size search nothing; nor does a read past
// the end of the partition searched (of the card, by its "Disk ... - N sectors" line, where no partition
// is named), nor one past the end of the card root opened, `card_bytes` long (the log is the program's
// own, and one taken over by what it read may say anything). Those lines count from the start of the
// card; the partition line after "Analyse" ("   P FAT32   2048   1064959   1062912" in sectors, or in the
// geometry of the "Disk ... - CHS" line), else a carved file's line ("../recovered.1/f0004136.jpg\t
// 2101288-2101327"), gives where the searched partition starts, its progress and file names counting
// from there. Where neither says, the card's own count stands. The last place is taken back to the start
// of its block: of the carving pass's block size, on the grid from the offset its offset pass logged
// ("blocksize=4096, offset=0", a byte of the card), else from the partition's start.
// Nothing when there is no log; an error naming it when it cannot be read so.
lumivor::Result<std::optional<ReadErrors>> read_errors_in_log(const std::filesystem::path& log,
                                                              std::optional<uint64_t> card_bytes = std::nullopt);

// Where reading stopped for good by the failed reads `errors` tell of: where their last place begins,
// when nothing after it was read, that is when the card went away (`card_gone`) or the search got no
// further than that place: to `reached`, the last position its progress showed, or, once its pass ended,
// to the end of what it searched (`total`, as its progress counted it, or as its log named it). Nothing when the search read on past every place it could not
// read: those places are holes in what was read, not where reading stopped.
std::optional<uint64_t> reading_failed_at(const ReadErrors& errors, uint64_t reached, uint64_t total, bool card_gone);

// What PhotoRec's closing lines count ("jpg: 0/10 recovered": saved 0 of 10 found), summed over the
// kinds, and whether the log's end says a write of a carved file failed ("Cannot create file ...",
// "Cannot write to file ..."); nothing when the log's end has no such count. Saved fewer than found is
// no failed write by itself: PhotoRec stopped while it writes a file counts it found and not saved.
struct SavedOfFound {
    uint64_t saved = 0;
    uint64_t found = 0;
    bool write_failed = false;
};
std::optional<SavedOfFound> saved_of_found_in_log(const std::filesystem::path& log);

// How a run ended, as far as its completeness goes.
struct RunEnding {
    bool canceled = false;                  // a stop was asked for: not complete, cut short only by a card gone
    std::optional<std::string> stall;       // the loop ended a PhotoRec stuck partway (what it saw)
    bool failed_exit = false;               // PhotoRec ended by itself with no exit code or not 0
    bool gave_up = false;                   // its log says it stopped searching by itself
    std::optional<int> exit_code;
    uint64_t sector = 0;                    // the last position its carving pass read, from its progress (0: none)
    uint64_t total_sectors = 0;
    uint64_t files_found = 0;               // as the progress last counted them
    std::optional<ReadErrors> read_errors;  // from the log
    uint64_t device_bytes_before = 0;       // the card's size when PhotoRec started (0: unknown)
    std::optional<uint64_t> device_bytes_after;  // and once it ended (nothing: the card is gone)
    // The last position the carving pass's progress showed while the card still held it (nothing: not
    // watched). Over a card gone PhotoRec's position runs on, reading nothing, and its log, which it
    // writes in pieces, may not say where its reads began to fail.
    std::optional<uint64_t> read_while_in;
};

// The one place that decides whether a scan was cut short, and says so for the user: PhotoRec stuck
// or dying partway, reads of the card that failed, or a card that shrank or went away during the
// scan (also when a stop was asked for meanwhile). A user takes a scan that is not cut short as
// complete, and may then format the card. Where it says the scan stopped is reading_stopped_at.
std::optional<std::string> cut_short_reason(const RunEnding& ending);

// Whether the card shrank or went away while PhotoRec read it.
bool card_went_away(const RunEnding& ending);

// The places of the card the search could not read and read on past: holes in what it read, not where
// reading stopped.
uint64_t places_read_past(const RunEnding& ending);

// Where reading stopped, as a sector: where reading failed for good (reading_failed_at), else, over a
// card that went away, the last position read while it was in, else the last position its carving pass
// read; 0 when none is known (nothing was searched). The progress line is repainted only about once a
// second, so the last position read may lie on either side of where reads began to fail. The scan's
// report gives this point, as its message does.
uint64_t reading_stopped_at(const RunEnding& ending);

// ---- The run folder ------------------------------------------------------------------------------

// The run folder and its engine folder, held open for the time of a scan, and PhotoRec's working folder
// in it (<run>/engine/photorec). They are the user's and stay hers: the engine works in them with her
// identity, and PhotoRec, confined, writes into them as her, so the kernel keeps her limits.
class RunFolderHold {
public:
    // The run folder opened when it was settled, and <run>/engine in it, made when missing: beneath the
    // held folder, never through a link. Error: "创建 engine 目录失败: {}".
    static lumivor::Result<std::unique_ptr<RunFolderHold>> open(platform::Fd run_folder);
    RunFolderHold(const RunFolderHold&) = delete;
    RunFolderHold& operator=(const RunFolderHold&) = delete;

    // PhotoRec's working folder made afresh, an earlier one removed first with all it held (nothing
    // followed): PhotoRec looks there for settings of its own, and finds nothing but, on a resume,
    // `break_point` as photorec.ses, the one the engine rebuilt from hers. Error:
    // "准备 PhotoRec 的工作目录失败: {}".
    lumivor::Result<std::monostate> fresh_work_folder(const std::optional<std::string>& break_point);

    int run_folder() const { return run_.get(); }
    int engine_folder() const { return engine_.get(); }
    int work_folder() const { return work_.get(); }

private:
    RunFolderHold() = default;
    platform::Fd run_;
    platform::Fd engine_;
    platform::Fd work_;
};

// PhotoRec's log on its way into root's copy (platform/rootrights.h RootLogFile): a pipe whose write
// end only PhotoRec keeps, drained on a thread of its own into the copy, up to the copy's bound (what
// comes past that, or what the copy cannot take, is read and dropped, so that PhotoRec never waits on
// it, and the copy counts as cut).
class LogRelay {
public:
    LogRelay() = default;
    ~LogRelay();
    LogRelay(const LogRelay&) = delete;
    LogRelay& operator=(const LogRelay&) = delete;

    // Makes the pipe and starts draining it into `into`, up to `bound` bytes. The pipe is made with the
    // caller's identity (hers, in a scan), so that PhotoRec, running with her user id, may open its end
    // again by its descriptor. 0 or the errno.
    [[nodiscard]] int start(int into, uint64_t bound);
    // The end PhotoRec writes into, to hand it; let go once it is handed.
    int write_end() const { return write_.get(); }
    void let_go_of_write_end() { write_.reset(); }
    // Waits until every holder of the write end has ended and all they wrote is in the copy, or the
    // time is up: true when all came.
    bool finish(std::chrono::milliseconds timeout);
    // Whether something PhotoRec wrote is not in the copy.
    bool cut() const { return cut_; }

private:
    platform::Fd read_;
    platform::Fd write_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> cut_{false};
};

// What root lends a confined PhotoRec, kept until the scan's wrap-up is written (an engine asked to end
// waits that long): the run's own group; the card held open while its node may be used, so that the
// node's number names no other disk meanwhile, and the node itself; and root's copy of its log with the
// pipe that fills it.
struct LentCard {
    platform::RunGroup group;
    platform::Fd held;
    platform::CardNode node;
    platform::RootLogFile log;
    LogRelay relay;
};

// ---- The run ---------------------------------------------------------------------------------------

// Starts PhotoRec with `command` in the run folder `hold` holds (`run_folder` is its path as shown),
// follows it and returns what the wrap-up needs, or an error text the caller prints as "扫描失败: {}"
// (exit 1, no reports). A PhotoRec that never got going (could not start, exited or stuck at a prompt
// before it showed any progress, or exited without running a pass) is such an error.
// Root's PhotoRec gets the card by `lent`.
// Where a resumed run's search goes on from (ResumePlan's position and total_sectors).
struct ResumedFrom {
    uint64_t position = 0;  // 0: from the start
    uint64_t total_sectors = 0;  // 0: unknown
};

// A resumed run (`resumed` given) has searched up to where it goes on from before PhotoRec shows anything:
// its progress file starts with that point, and a run stopped before PhotoRec showed where it was
// reports that point as where it stopped.
lumivor::Result<PhotoRecRun> run_photorec(const ScanOptions& opts, const std::filesystem::path& run_folder,
                                          const RunFolderHold& hold, const std::string& command,
                                          std::optional<ResumedFrom> resumed, CancelWatch& cancel, LentCard& lent);

// The carving folder of the run folder with the latest modification time (first listed on a tie).
std::optional<std::filesystem::path> newest_recovered_dir(const std::filesystem::path& run_folder);

}  // namespace salvor
