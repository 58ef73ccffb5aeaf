#pragma once
// One engine scan as the shell follows it: the start (run root, cancel file, command line, scan lock),
// the threads that follow it (both outputs, the progress and live files, the free space of the staging
// volume, the exit), the polite stop with its forced end 30 s later, and the slot that holds the running
// job. Every scan start begins a new generation, and only the current generation's events reach the page,
// so a scan that is still winding down can never speak for the one that replaced it.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/runner/enginerun.h"

namespace shell {

struct ScanTimings {
    int stop_grace_ms = 30000;  // a stopped engine that has not ended by then has its tree ended
    int start_wait_ms = 33000;  // how long a start waits for an earlier scan to end (past its forced end)
    int end_wait_ms = 2000;     // how long "scan-done" waits for the last lines and records
    int low_space_period_ms = 250;
    int progress_period_ms = 400;
    int live_period_ms = 300;
};

struct ScanSettings {
    std::string engine;    // salvor
    std::string photorec;  // empty: the engine's own default
    std::string data_dir;  // the shell's data folder, home of the scan lock
    EngineEventSink emit;
    LogSink log;
    // Free bytes of the volume holding the path or its nearest existing ancestor; nothing when unknown.
    // Unset: the volume's own figure (free_space_of).
    std::function<std::optional<uint64_t>(const std::string&)> free_bytes;
    ScanTimings timings;
};

// The cells that the threads of one scan share.
struct ScanShared {
    std::atomic<bool> canceled{false};
    std::atomic<bool> done{false};
    std::atomic<bool> low_space{false};
    // How far the engine's progress records say the card is read, in hundredths of a percent; -1 before
    // the first one.
    std::atomic<int> read_hundredths{-1};

    std::mutex session_mutex;
    std::optional<std::string> session;

    std::mutex tail_mutex;
    std::deque<std::string> tail;

    std::mutex request_mutex;
    std::string request;  // what was last written into the cancel file ("1" stop, "2" low space)
    // Set with the cancel file's removal after the engine's exit: a watchdog that comes a moment later
    // must not leave a stray file behind.
    bool request_closed = false;

    // Set with the scan lock's removal after the engine's exit: an announcement the reader takes in only
    // after that (a loaded machine) must not write the lock again, where it would speak of an
    // interrupted scan at the next start.
    std::mutex lock_mutex;
    bool lock_closed = false;

    // How far the followers got, for the exit waiter's last wait.
    std::mutex follow_mutex;
    std::condition_variable follow_changed;
    bool output_ended = false;
    int watchers_started = 0;
    int watchers_finished = 0;
};

struct ScanJob {
    uint64_t generation = 0;
    std::string cancel_file;
    std::shared_ptr<ScanShared> shared;
    std::shared_ptr<EngineRun> run;
    pid_t pid = 0;
    std::optional<std::string> session() const;
};

struct ScanRequest {
    std::string device;
    std::optional<std::string> sessions_root;   // a new scan
    std::optional<std::string> resume_session;  // a resume
    std::optional<std::string> target;
    uint64_t card_bytes = 0;  // the card's size as listed; 0 when unknown
};

// What the threads of every scan share with the slot, kept alive by them: the settings and the current
// generation.
struct ScanCore {
    ScanSettings settings;
    std::atomic<uint64_t> generation{0};
    std::shared_ptr<EngineRegistry> registry;
    void emit_if_current(uint64_t generation, const std::string& name, const nlohmann::json& payload) const;
};

// The scan slot of the application and what belongs to it.
class ScanControl {
public:
    ScanControl(ScanSettings settings, std::shared_ptr<EngineRegistry> registry);

    // The first step of start_scan and resume_scan: the running job is stopped and a new generation
    // begins (from here on, the old scan's events no longer reach the page). Returns the ticket of the
    // new start.
    uint64_t begin_start();
    // The start itself, after the caller's own checks: waits for any earlier scan engine to end, starts
    // the engine and its followers and puts the job into the slot. The answer is the session known at
    // that moment (usually none yet), or the error text. A stop or quit that came while the start was
    // under way stops the engine right after its start.
    lumivor::Result<std::optional<std::string>> start(uint64_t ticket, const ScanRequest& request);
    // A start that ends before its engine (its checks failed).
    void abandon(uint64_t ticket);

    // cancel_scan: stops the job in the slot (and a start under way); nothing without one.
    void cancel();
    // The job in the slot, if any (a copy sharing its cells).
    std::optional<ScanJob> current() const;

    const ScanSettings& settings() const { return core_->settings; }

private:
    void stop_locked();

    std::shared_ptr<ScanCore> core_;
    mutable std::mutex slot_mutex_;
    std::optional<ScanJob> slot_;
    std::optional<uint64_t> pending_;  // the ticket of a start under way
    bool pending_stop_ = false;        // ... and a stop asked for meanwhile
};

// Asks the engine to stop (content "1") and starts the stop watchdog, which ends the engine's tree when
// it has not ended stop_grace_ms later; nothing at all once the engine has ended. The caller has taken
// the job out of its slot.
void stop_scan(const ScanJob& job, const ScanSettings& settings);

// Writes `content` into the cancel file (by a temporary file and a rename, so the engine never reads
// it empty) and remembers it as the scan's last request; nothing once the engine has ended.
void request_stop(ScanShared& shared, const std::string& cancel_file, const std::string& content);

// The low-space rule: free bytes below the larger of 512 MiB and 15 s of writing at the rate measured
// over the last 3 s. A scan carves from what it still reads, so those 15 s never write more than the
// card has left to read (`card_left`, when known): a card read faster than the volume has room for 15 s
// of still reads to its end when the volume holds its rest. Fed one sample per check; true when the scan
// must stop.
class LowSpaceMeter {
public:
    struct Verdict {
        bool stop = false;
        uint64_t free = 0;
        uint64_t rate = 0;       // bytes per second
        uint64_t threshold = 0;  // bytes
    };
    Verdict sample(int64_t now_ms, uint64_t free, std::optional<uint64_t> card_left);

private:
    std::deque<std::pair<int64_t, uint64_t>> samples_;
};

// Follows a JSON-lines file the engine appends to: each poll hands over the complete new lines. A file
// that was replaced or became shorter is read again from its start.
class JsonlFollower {
public:
    explicit JsonlFollower(std::string path, uint64_t start = 0);
    // The position at the start: the file's present size (for a resumed live file).
    static uint64_t size_now(const std::string& path);
    void poll(const std::function<void(const nlohmann::json&)>& on_record);

private:
    std::string path_;
    uint64_t position_;
    std::optional<std::pair<uint64_t, uint64_t>> identity_;  // device, inode
    bool skipping_ = false;                                  // inside a line longer than the cap
};

// The "scan-progress" payload of one progress record.
nlohmann::json progress_payload(const nlohmann::json& record);

}  // namespace shell
