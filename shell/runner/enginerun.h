#pragma once
// How the shell runs the engine: every piece of work is one salvor process started from an argv array,
// in its own process group, standard input /dev/null, both outputs piped and read together, and without
// the shell's own test switches in its environment. Runs that are followed over time are tracked in one
// registry, so that nothing the shell started outlives it and no two scans overlap.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/process.h"
#include "shell/base/jsontext.h"
#include "shell/runner/enginehelper.h"

namespace shell {

// Events for the page (name, payload), delivered by the frame on its main loop; and log entries
// (category, message) for the application log.
using EngineEventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;
using LogSink = std::function<void(const std::string& category, const std::string& message)>;

// The JSON reader's description of a parse failure, without the library's bracketed prefix.
std::string json_error_text(const std::exception& e);

// The request for one engine run: `engine` with `args`; the shell's own fault switch stays behind.
platform::SpawnRequest engine_request(const std::string& engine, const std::vector<std::string>& args);

// The first line of `out` that begins with "{" after leading white space, trimmed; nothing when none.
std::optional<std::string> verdict_line(const std::string& out);

// Cuts a byte stream into lines: a line ends at LF, a CR right before it goes with it, and what is left
// at the end is a last line. A line longer than `cap` bytes is dropped whole: no record of the engine
// is that long, and a flood must not grow the shell without bound.
class LineSplitter {
public:
    explicit LineSplitter(size_t cap = 1 << 20) : cap_(cap) {}
    void feed(const char* bytes, size_t size, const std::function<void(std::string&&)>& on_line);
    void finish(const std::function<void(std::string&&)>& on_line);

private:
    size_t cap_;
    std::string carry_;
    bool skipping_ = false;
};

// An engine started and followed: one thread waits for it and collects its end; any thread may end its
// tree. A child of the shell is addressed through the pidfd taken at its start, never by a number that
// may be reused; an engine of the privileged helper through the helper, which holds its pidfd.
class EngineRun {
public:
    explicit EngineRun(platform::ChildProcess child);
    explicit EngineRun(std::shared_ptr<RemoteEngine> remote);
    pid_t pid() const { return pid_; }
    // The read ends of standard output and standard error, for the one thread that reads them.
    platform::Fd take_output();
    platform::Fd take_error();
    // True once the engine has ended (within timeout_ms; negative waits for ever). Any thread may wait,
    // also while the thread that follows the run collects its status.
    bool wait_for_end(int timeout_ms) const;
    // After wait_for_end: collects the status; nothing when that failed.
    std::optional<platform::ExitStatus> collect();
    // Ends the engine and all its descendants, the deepest first; nothing once it has ended.
    void kill_tree();
    bool ended() const;

private:
    mutable std::mutex mutex_;
    platform::ChildProcess child_;
    std::shared_ptr<RemoteEngine> remote_;
    pid_t pid_;
};

// The engine runs of this shell that have not ended. Runs are started through it, so that a quit can
// never miss one that starts at the same moment.
class EngineRegistry {
public:
    // A scan is asked to stop and given time to write its reports; an export and a run to completion
    // (device list, preview, dry run, organize status) are ended at once on quit.
    enum class Kind { scan, export_files, to_end };
    struct Entry {
        Kind kind;
        std::shared_ptr<EngineRun> run;
        std::function<void()> on_quit;  // a scan re-asserts its cancel file
    };

    // Starts the engine and records the run. Fails with the errno of the start, or with ECANCELED once
    // the shell is quitting, or with EBUSY for an export while another export runs.
    std::shared_ptr<EngineRun> start(const platform::SpawnRequest& req, Kind kind,
                                     std::function<void()> on_quit, int& err);
    // The run has ended; it leaves the registry.
    void finished(const std::shared_ptr<EngineRun>& run);
    // Waits until no scan engine runs any more, at most timeout_ms; true when none runs.
    bool wait_scans_ended(int timeout_ms);
    // From now on nothing starts; the runs still going.
    std::vector<Entry> begin_quit();
    bool quitting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool quitting_ = false;
    std::vector<Entry> runs_;
};

// A run to completion: both outputs whole, decoded lossily.
struct CompletedRun {
    int spawn_error = 0;
    bool timed_out = false;
    std::optional<int> exit_code;  // the status as a signed number; nothing when it was not collected
    std::string out;
    std::string err;
};
// Started through `registry`, when given, so that a quit ends it (a run the registry refuses because the
// shell is quitting fails to start with ECANCELED); with none it is ended only by its time limit.
CompletedRun run_engine_to_end(const std::string& engine, const std::vector<std::string>& args,
                               int timeout_ms = -1, EngineRegistry* registry = nullptr);

// A device list that ran past its limit (a card reader stuck in I/O, most often): the page shows this
// wherever a list was needed, so it says what to do there and after.
inline constexpr const char* kDeviceListTimedOut =
    "电脑列出磁盘用的时间太长，这次没等到结果。请再试一次；如果总是这样，请把卡拔出来，再重新插上。";

// The device list (`salvor list --json`): the engine's document, or an error text. Only a list that began
// after the call answers it (a card put in or pulled just before is as the list shows it), one engine at
// a time: callers that come while one runs share the next, and a run past 20 s ends with
// kDeviceListTimedOut.
class DeviceLister {
public:
    explicit DeviceLister(int timeout_ms = 20000, EngineRegistry* registry = nullptr)
        : timeout_ms_(timeout_ms), registry_(registry) {}
    lumivor::Result<nlohmann::json> list(const std::string& engine);

private:
    int timeout_ms_;
    EngineRegistry* registry_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool running_ = false;
    uint64_t rounds_ended_ = 0;
    lumivor::Result<nlohmann::json> last_ = lumivor::fail("");  // read only once a round has ended
};

// One device list (`salvor list --json`), ended after timeout_ms (negative: no limit): the document on
// standard output, or the error text (kDeviceListTimedOut for a run past the limit).
lumivor::Result<nlohmann::json> engine_list_devices(const std::string& engine, int timeout_ms,
                                                    EngineRegistry* registry = nullptr);

}  // namespace shell
