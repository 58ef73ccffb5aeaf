#pragma once
// PhotoRec as a scan runs it: starting it on a terminal of its own, reading its console (with the
// terminal emulator) and its error stream, turning its progress line into progress records, the
// estimate mode for when that line cannot be read, and the rule that tells PhotoRec's own files from
// the files it carved.
//
// How the scan command uses this module:
//
//   scan_t0 = ScanClock::now();
//   auto proc = start_photorec(photorec, work_folder, device, command);    // "启动 PhotoRec 失败: …"
//   auto shared = make_scan_shared(run_folder, excluded, scan_t0, ...);      // "创建 progress.jsonl 失败: …"
//   start_scan_threads(*shared, proc->take_output(), proc->take_error());
//   each round: proc->try_wait(...), snapshot(shared->progress), photorec_stall(...)
//   stop: proc->interrupt_group(), then proc->terminate() + proc->wait() after the grace time
//   end:  shared->running = false; shared->wait_streams_ended(...); snapshot(...), stderr_snapshot()
//
// The three threads are detached and hold a share of ScanShared, so they may outlive the scan command.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "engine/scan/vt.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace salvor {

using ScanClock = std::chrono::steady_clock;

// The terminal PhotoRec gets.
inline constexpr unsigned kPhotoRecRows = TerminalScreen::kRows;
inline constexpr unsigned kPhotoRecCols = TerminalScreen::kCols;

// ---- The progress line ---------------------------------------------------------------------------

struct ParsedProgressLine {
    uint64_t sector = 0;
    uint64_t total_sectors = 0;
    uint64_t files_found = 0;
    uint32_t pass = 1;
};

// "Pass 1 - Reading sector    250/800, 12 files found": the sector, the total, the files found (0
// when the line has none) and the pass (the number after "Pass" in front of "Reading sector", 1 when
// there is none). Nothing when the line does not follow that grammar.
std::optional<ParsedProgressLine> parse_progress_line(std::string_view line);

// sector / total x 100, 0 when the total is 0.
double progress_percent(uint64_t sector, uint64_t total_sectors);

// What PhotoRec's pass 0 stands for in a run of `command`. A run that goes on from a break point
// ("...,search,status=ext2_off,<sector>") counts its passes from 0 again although it carves, as the
// carving pass the user saw as pass 1 did: 1 for it, else 0.
uint32_t first_pass_of(std::string_view command);

// ---- Shared state of one scan --------------------------------------------------------------------

// The latest precise progress. Every access under `mutex`.
struct ScanProgress {
    std::mutex mutex;
    ScanClock::time_point last_precise_at = ScanClock::now();
    uint64_t sector = 0;
    uint64_t total_sectors = 0;
    uint64_t files_found = 0;
    uint32_t pass = 0;
    bool estimate_active = false;
};

struct ScanProgressValues {
    ScanClock::time_point last_precise_at;
    uint64_t sector = 0;
    uint64_t total_sectors = 0;
    uint64_t files_found = 0;
    uint32_t pass = 0;
    bool estimate_active = false;
};

// A copy of all fields, taken in one hold of the lock.
ScanProgressValues snapshot(ScanProgress& progress);

// engine/progress.jsonl: one handle shared by the console reader and the progress monitor; a record
// is written whole under the lock, so records never interleave.
class ProgressFile {
public:
    // Deletes an earlier file and creates it empty. Error: "创建 progress.jsonl 失败: {system error}".
    static lumivor::Result<std::shared_ptr<ProgressFile>> create(const std::filesystem::path& path);
    // Appends `record` and a line feed; a failed write is ignored.
    void write_record(std::string_view record);

private:
    explicit ProgressFile(platform::Fd fd) : fd_(std::move(fd)) {}
    std::mutex mutex_;
    platform::Fd fd_;
};

// What the wait loop needs to tell a working PhotoRec from one that waits for a key or never gets
// going. Updated by the console reader after every read.
struct ConsoleState {
    uint64_t bytes = 0;                            // console bytes read so far
    ScanClock::time_point last_output_at;          // the last read that brought bytes
    bool progress_seen = false;                    // a progress line was parsed at least once
    std::string prompt_line;                       // the screen line that looks like a menu or prompt
    std::string bottom_line;                       // the lowest non-empty screen line
    bool no_room = false;                          // the screen says the save place has no room left
    bool ended = false;                            // the console reached its end
};

struct CarvedTotals {
    uint64_t files = 0;
    uint64_t bytes = 0;
    bool operator==(const CarvedTotals&) const = default;
};

// The products counted during a scan, folder by folder. PhotoRec fills its carving folders one after
// another, so a folder whose modification time is unchanged (and old enough that a change within the
// same tick of a coarse clock cannot hide) still holds what it held and is not read again; with sizes,
// the folder changed last is always read again, as its newest file may still be growing.
class CarvedCounter {
public:
    // The rule of count_recovered_files; bytes only with `sizes`.
    CarvedTotals totals(const std::filesystem::path& run_folder, const std::vector<std::string>& excluded,
                        bool sizes);

private:
    struct Folder {
        int64_t mtime_ns = 0;
        int64_t read_at_ns = 0;
        bool sized = false;
        CarvedTotals totals;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Folder> folders_;
};

struct ScanShared {
    // Inputs, fixed for the run.
    std::filesystem::path run_folder;         // the session folder (or the --out folder)
    std::filesystem::path engine_folder;      // <run folder>/engine
    std::filesystem::path log_path;           // <run folder>/engine/photorec.log
    std::vector<std::string> excluded_dirs;   // carving folders of earlier runs, not counted
    ScanClock::time_point scan_t0;            // taken just before PhotoRec was started
    std::chrono::seconds fallback_after{5};   // stale precise progress for this long: estimate mode
    bool simulate_parse_fail = false;         // never read the screen (tests of the estimate mode)
    uint32_t first_pass = 0;                  // first_pass_of the run's command, added to PhotoRec's count

    ScanProgress progress;
    std::shared_ptr<ProgressFile> progress_file;
    CarvedCounter carved;

    std::mutex stderr_mutex;
    std::vector<std::string> stderr_lines;  // PhotoRec's standard error, one entry per piece (first 1000)

    std::atomic<bool> running{true};  // cleared by the scan command once PhotoRec has ended

    std::mutex console_mutex;
    ConsoleState console;

    // Blocks until both PhotoRec streams have reached their end (the console reader has written
    // screen-dump.txt and its last record) or the time is up. True when both ended.
    bool wait_streams_ended(ScanClock::duration timeout);
    void stream_ended();  // called by each reader thread as its last act

    ConsoleState console_snapshot();
    std::vector<std::string> stderr_snapshot();

private:
    std::mutex ended_mutex_;
    std::condition_variable ended_cv_;
    int streams_ended_ = 0;
};

// Builds the shared state right after PhotoRec started: ScanProgress fresh (last_precise_at = now),
// progress.jsonl deleted and created empty. Error: "创建 progress.jsonl 失败: {system error}".
lumivor::Result<std::shared_ptr<ScanShared>> make_scan_shared(const std::filesystem::path& run_folder,
                                                              std::vector<std::string> excluded_dirs,
                                                              ScanClock::time_point scan_t0,
                                                              std::chrono::seconds fallback_after,
                                                              bool simulate_parse_fail);

// ---- Starting PhotoRec ---------------------------------------------------------------------------

// PhotoRec's working folder, inside the run folder's engine folder.
inline constexpr const char* kPhotoRecWorkFolder = "photorec";

// The arguments after the program: /log /logname <log> /d <carving> /cmd <device> <command>. By default
// the paths are relative to PhotoRec's working folder, <run>/engine/photorec, which it enters by a
// handle: a rename of the run folder's path while PhotoRec runs cannot send what it writes anywhere
// else. Its log lands in <run>/engine, where the engine reads it.
struct PhotoRecPlaces {
    std::string log = "../photorec.log";
    std::string carving = "../../recovered";
};
std::vector<std::string> photorec_arguments(const std::string& device, const std::string& command,
                                            const PhotoRecPlaces& places = {});

// Starts PhotoRec on a 60 x 120 terminal (TERM=vt100) in a session of its own, working folder the open
// `work_folder` (<run>/engine/photorec), standard error on its own pipe. `confined` (root's PhotoRec):
// inside that confinement, whose folder is the run folder and whose working folder is `work_folder`,
// with the card as the confinement names it, its carving folders in the run folder as bound there and
// its log written into the confinement's first passed descriptor. PhotoRec is never run unconfined when
// asked for a confined run: where the confinement cannot be built the error says so and nothing is
// started.
// Errors: "启动 PhotoRec 失败: {system error}", "无法把 PhotoRec 关进隔离环境…".
lumivor::Result<platform::ChildProcess> start_photorec(const std::string& photorec, int work_folder,
                                                       const std::string& device, const std::string& command,
                                                       const std::optional<platform::Confinement>& confined = std::nullopt);

// Starts the console reader, the progress monitor and the error-stream collector, in this order, each
// on its own detached thread. `output` and `error` are PhotoRec's (taken from the ChildProcess).
void start_scan_threads(const std::shared_ptr<ScanShared>& shared, platform::Fd output, platform::Fd error);

// The thread bodies (start_scan_threads runs them); each takes its stream by ownership.
void engine_console_reader(std::shared_ptr<ScanShared> shared, platform::Fd output);
void engine_stderr_collector(std::shared_ptr<ScanShared> shared, platform::Fd error);
void progress_monitor(std::shared_ptr<ScanShared> shared);

// ---- A PhotoRec that will not finish by itself ---------------------------------------------------

enum class PhotoRecStall {
    None,
    Prompt,      // it waits for a key at a menu, question or error screen
    NoProgress,  // no progress line ever, and its console has gone quiet
};

struct StallLimits {
    ScanClock::duration prompt_quiet = std::chrono::seconds(3);   // console unchanged this long at a prompt
    ScanClock::duration no_progress_after = std::chrono::minutes(5);  // since the start, without progress
    ScanClock::duration no_progress_quiet = std::chrono::seconds(60);  // ... and console unchanged this long
};

struct StallVerdict {
    PhotoRecStall kind = PhotoRecStall::None;
    std::string screen_line;  // the menu line seen, else the lowest screen line (may be empty)
    bool no_room = false;     // at the prompt because the save place has no room left
};

// Judged by the wait loop each round: PhotoRec sits at a prompt when it blocks reading its terminal
// and its console has been quiet for prompt_quiet; it never got going when no
// progress line was ever parsed (not counted with simulate_parse_fail) for no_progress_after and its
// console has been quiet for no_progress_quiet.
StallVerdict photorec_stall(ScanShared& shared, const platform::ChildProcess& proc, ScanClock::time_point now,
                            const StallLimits& limits = {});

// The lowest screen line that looks like one of PhotoRec's menus or questions ("[ Quit ]", "Press
// Enter", ...); empty when none.
std::string prompt_line_of(const std::vector<std::string>& rows);

// ---- Products, log phase, records ----------------------------------------------------------------

// PhotoRec's own files in a carving folder, ASCII case ignored: report.xml, report_<digits>.xml,
// photorec.log and every *.ses.
bool is_photorec_own_file(std::string_view name);

// A picture PhotoRec took out of a camera photo's embedded thumbnail and saved on its own: "t", digits
// and an extension ("t1234567.jpg"). Not a find of its own, so left out of the scan's counts and the
// live records; kept on disk, since it is all that is left of a photo whose own data is lost.
bool is_embedded_thumbnail(std::string_view name);

// Regular files (not links, not folders) that are neither PhotoRec's own nor embedded thumbnails, in
// every folder of the run folder whose lower-cased name begins with "recovered" and that is not in
// `excluded` (exact names).
uint64_t count_recovered_files(const std::filesystem::path& run_folder, const std::vector<std::string>& excluded);

// The last `limit` bytes of photorec.log (all of it when shorter), as they are on disk; nothing when it
// is no regular file (a link there is not followed) or cannot be read. The log gets a line per carved file, so only its end is read,
// however long the scan has run; how the search ended is noted there.
inline constexpr size_t kLogTailBytes = 16384;
std::optional<std::string> read_log_tail(const std::filesystem::path& log_path, size_t limit = kLogTailBytes);

// The phase named by the last 16 KiB of photorec.log: "已完成", "第 1 轮扫描收尾", "第 1 轮扫描中",
// "定位簇大小", "分析分区", or "启动中" (also when the log cannot be read).
std::string photorec_log_phase(const std::filesystem::path& log_path);

std::string screen_record(uint64_t t_ms, double percent, uint64_t sector, uint64_t total_sectors, uint64_t files);
std::string estimate_record(uint64_t t_ms, uint64_t files, std::string_view phase);
std::string screen_progress_line(uint32_t pass, double percent, uint64_t sector, uint64_t total_sectors,
                                 uint64_t files);
std::string estimate_progress_line(double elapsed_sec, std::string_view phase, uint64_t files);

// The reader's own progress bookkeeping.
struct ScreenProgressState {
    static constexpr uint64_t kNone = UINT64_MAX;
    uint64_t last_sector = kNone;
    ScanClock::time_point last_record_at = ScanClock::now() - std::chrono::seconds(5);
    uint32_t last_whole_percent = 0;
    double max_percent_seen = 0.0;
};

// One parsed line: updates the state and, when the sector moved and 200 ms passed or a new whole
// percent was reached, stores it in ScanProgress, prints the progress line and writes a screen record.
// Returns true when a record was written.
bool screen_progress_step(ScanShared& shared, ScreenProgressState& state, const ParsedProgressLine& line,
                          ScanClock::time_point now);

// Number of PhotoRec processes, by the file name of `photorec` ("photorec" when the path has none),
// that are left of this run: of the program started as `started` (PhotoRec itself or its confinement)
// or still below this engine. Another PhotoRec on the machine, another user's included, is not.
size_t count_photorec_processes(const std::string& photorec, pid_t started);

}  // namespace salvor
