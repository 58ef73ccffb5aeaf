#pragma once
// The live preview during a scan: a worker that turns the files PhotoRec has just carved into small
// thumbnails and records them in engine/live.jsonl for the shell's thumbnail wall.
//
// How the scan command uses it:
//
//   std::optional<LivePreview> live;
//   if (opts.live_preview) live.emplace(LivePreviewSettings{run_folder, 256, 80, rate, resumed, {}});  // before PhotoRec
//   ... PhotoRec runs and ends ...
//   live.reset();   // stop: the worker records what is left and ends
//
// The wait at the stop is bounded by the worker itself, at kLiveDrain plus one listing of the carving
// folders. It notices the stop between files and while a thumbnail is being made; PhotoRec has ended
// by then, so it ends as soon as a look at the folders finds everything recorded. Otherwise it goes on
// making thumbnails, one right after another (the rate only keeps them off PhotoRec's reads), until
// kLiveDrain after the stop, then records every remaining product at once without one. A thumbnail
// still being made at that moment is left to finish (or to hit its own time and memory limits) on its
// own thread; its product is recorded without one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"

namespace platform {
class FolderReader;
}

namespace salvor {

// How long the worker goes on making thumbnails after the stop before it records the rest without.
inline constexpr std::chrono::milliseconds kLiveDrain{3000};
// A product written to this recently may still be growing.
inline constexpr std::chrono::milliseconds kLiveFresh{1200};
inline constexpr std::chrono::milliseconds kLiveCycle{300};
// How far the thumbnails may fall behind what is found, in seconds of the rate: beyond it the older
// products are recorded without one, so that the wall shows what is being found now.
inline constexpr uint32_t kLiveBehindSeconds = 5;

struct LivePreviewSettings {
    std::filesystem::path run_folder;  // the session folder, or the --out folder
    uint32_t thumb_side = 256;         // longest side of a thumbnail, pixels
    uint32_t quality = 80;             // JPEG quality of a thumbnail
    uint32_t rate = 3;                 // thumbnails per second while PhotoRec reads, 1..60
    bool resumed = false;              // the scan resumes an earlier session
    // The run folder as the records name it, when run_folder is a handle's path; empty: run_folder.
    std::filesystem::path shown_folder;
};

// ---- Pieces of the rule, open for tests ---------------------------------------------------------

// The sector a PhotoRec product name carries: the decimal digits right after a leading "f" or "F";
// UINT64_MAX for any other name, or when the number does not fit.
uint64_t live_sort_key(std::string_view name);

// The text after the last "." of a file name; "" when there is none or the only "." leads the name.
std::string live_extension(std::string_view name);

// Time between two thumbnails at `rate` per second: 1 s for 1, else 1000 / rate ms (integer).
std::chrono::milliseconds live_interval(uint32_t rate);

// One line of live.jsonl, without its line feed. `passed_over`: a picture or video recorded without a
// thumbnail being tried, because the thumbnails fell behind or the scan ended ("passed_over":true at
// the end); the wall leaves such a product out and only counts it.
std::string live_record(uint64_t seq, std::string_view name, uint64_t size, std::string_view type, std::string_view ext,
                        const std::optional<std::string>& thumb, const std::optional<std::string>& source,
                        uint64_t total, bool passed_over = false);

// What a resumed scan takes over from an earlier live.jsonl.
struct LiveTakeOver {
    uint64_t seq = 0;         // highest "seq"
    uint64_t base_total = 0;  // highest "total"
    std::set<std::string> seen;
    bool ends_mid_line = false;  // the file's last line has no line feed (a write cut short)
};
// Reads the file a record at a time with the JSON reader (never through a link, never a special file,
// within a size cap); a last line cut short by the end of its writer is passed over. Anything else that
// is no record of ours (a line too long, not JSON, a member of the wrong kind) is an error naming the
// file and line, as is a file that cannot be read.
lumivor::Result<LiveTakeOver> read_earlier_live(const std::filesystem::path& live_jsonl);

// ---- The worker ---------------------------------------------------------------------------------

// What the worker takes from its surroundings; every member left empty gets the real thing. Tests
// put in a clock they move by hand and thumbnail makers that only note the call.
struct LiveHooks {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::filesystem::file_time_type()> file_now;  // the clock file times are written by
    std::function<void(std::chrono::milliseconds)> sleep;
    // (product path, thumbnail path) -> whether the thumbnail was made.
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> picture;
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> video;
    std::chrono::milliseconds drain = kLiveDrain;
};

struct LiveCandidate {
    std::string name;  // file name as text (invalid UTF-8 replaced)
    std::filesystem::path path;
    uint64_t size = 0;
    std::filesystem::file_time_type last_write{};
    uint64_t key = UINT64_MAX;
};

class LivePreviewWorker {
public:
    // `earlier_dirs`: the carving folders that were there before this run's PhotoRec started; their
    // products belong to an earlier run and are neither listed nor counted. Taken at prepare() when
    // not given.
    explicit LivePreviewWorker(LivePreviewSettings settings, LiveHooks hooks = {},
                               std::optional<std::vector<std::string>> earlier_dirs = std::nullopt);
    ~LivePreviewWorker();
    LivePreviewWorker(const LivePreviewWorker&) = delete;
    LivePreviewWorker& operator=(const LivePreviewWorker&) = delete;

    // Prepares the engine folder, thumbs-live and live.jsonl (taking an earlier one over when
    // resumed). False when live.jsonl cannot be prepared: the worker then ends.
    bool prepare();
    // One look at the carving folders. False once the worker has ended (after the final cycle, or
    // when live.jsonl cannot be written).
    bool cycle(const std::atomic<bool>& stop);
    // prepare, then cycles kLiveCycle apart until the worker ends, with the calling thread and all it
    // starts (the decoders) behind every other work (platform::put_this_thread_behind_others).
    void run(const std::atomic<bool>& stop);

    uint64_t seq() const { return seq_; }

private:
    struct FolderCache;
    // An unrecorded product: where it is, what it was when last looked at, and when it appeared.
    struct Pending {
        LiveCandidate c;
        std::string folder;  // the carving folder's name
        std::string raw;     // the name on disk
        uint64_t appeared = 0;  // the cycle it was first listed in
        uint64_t looked = 0;    // the cycle its size and time were read in
    };
    // Recording order: the sector, then the name; the folder keeps two products of one name apart.
    using PendingKey = std::tuple<uint64_t, std::string, std::string>;
    using PendingMap = std::map<PendingKey, Pending>;
    // Looks at this run's carving folders, reading only those whose time moved.
    void refresh_folders();
    // Reads the folder's names, looking up only those never met before.
    void read_folder(const std::string& folder_name, const std::filesystem::path& folder, FolderCache& cache);
    PendingMap::iterator drop(PendingMap::iterator it);
    // Reads the product's size and time, once per cycle; false when it is gone (the drop is the caller's).
    bool look(Pending& p);
    // The products of all this run's carving folders.
    uint64_t listed() const;
    void note_stop(const std::atomic<bool>& stop);
    bool past_deadline() const;
    // The thumbnail, made on a thread of its own; nothing when it was given up at the deadline.
    std::optional<bool> make_thumbnail(bool video, const std::filesystem::path& source,
                                       const std::filesystem::path& thumb, const std::atomic<bool>& stop);
    bool write_line(const std::string& line);

    LivePreviewSettings settings_;
    // The run folder, held open from prepare() on: thumbnails are written beneath it, never through a
    // link in it. Shared with the thumbnail threads, which may outlive the worker.
    std::shared_ptr<platform::Fd> run_folder_ = std::make_shared<platform::Fd>();
    LiveHooks hooks_;
    std::optional<std::vector<std::string>> earlier_dirs_;
    std::chrono::milliseconds interval_;
    std::set<std::string> seen_;
    std::set<std::string> old_dirs_;  // lower-cased names
    uint64_t seq_ = 0;
    uint64_t base_total_ = 0;
    std::chrono::steady_clock::time_point next_allowed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool stop_seen_ = false;
    bool ended_ = false;
    bool rate_bound_ = false;  // the last cycle stopped at the rate limit
    std::filesystem::file_time_type started_at_{};  // file clock at the start of the worker
    uint64_t cycle_no_ = 0;
    std::map<std::string, std::unique_ptr<FolderCache>> folders_;
    // Kept across cycles, so a cycle looks only at the products it is about to record.
    PendingMap pending_;
    std::set<std::pair<uint64_t, PendingKey>> by_appearance_;  // (appeared, key): the newest is last
    std::FILE* out_ = nullptr;
};

// The worker's whole life, for its own thread.
void live_preview_worker(LivePreviewSettings settings, const std::atomic<bool>& stop,
                         std::optional<std::vector<std::string>> earlier_dirs = std::nullopt);

// Held by the scan command: the stop flag and the worker's thread. Dropping it stops the worker and
// waits for it (see the bound at the top); a worker that ended abnormally is not reported. The
// carving folders already there are taken on the caller's thread, before PhotoRec can make its own.
class LivePreview {
public:
    explicit LivePreview(LivePreviewSettings settings);
    ~LivePreview() { stop(); }
    LivePreview(const LivePreview&) = delete;
    LivePreview& operator=(const LivePreview&) = delete;
    void stop();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The carving folders of a run folder now (names as listed): folders whose lower-cased name begins
// with "recovered".
std::vector<std::string> live_carving_folders(const std::filesystem::path& run_folder);

}  // namespace salvor
