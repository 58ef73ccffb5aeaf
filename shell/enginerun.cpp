/*
 * Runs the engine program for the shell and keeps track of the runs that are going. Short runs go
 * through run_engine_to_end, which returns captured text; long ones are started by EngineRegistry,
 * which holds each as an EngineRun until its owner calls finished. LineSplitter and verdict_line
 * pick lines out of engine output. DeviceLister lets simultaneous callers share one device
 * listing. The registry, a run and the lister each guard their state with their own mutex.
 */
#include "shell/enginerun.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/jsonutil.h"

namespace shell {

std::string lossy_text(std::string_view bytes) { return salvor::utf8_lossy(bytes); }

// Drops the bracketed tag that nlohmann's messages open with: "[json.exception.parse_error.101]
// parse error at 1" becomes "parse error at 1". Text without such a tag, or without "] " after it,
// stays whole.
std::string json_error_text(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

platform::SpawnRequest engine_request(const std::string& engine, const std::vector<std::string>& args) {
    platform::SpawnRequest req;
    req.argv.push_back(engine);
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    // The shell's test switch; every organize step of the engine would read it too.
    req.unset_env = {"LUMIVOR_FAULT"};
    return req;
}

// Returns the first line that begins with '{' once trimmed, without checking that it is valid
// JSON. From "note\n {\"ok\":true}\n" it gives {"ok":true}.
std::optional<std::string> verdict_line(const std::string& out) {
    size_t start = 0;
    while (start <= out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view line = salvor::trim_unicode(std::string_view(out).substr(start, end - start));
        if (!line.empty() && line.front() == '{') return std::string(line);
        // At the last line `end` is the size, so this steps past it and ends the loop, for empty
        // output too.
        start = end + 1;
    }
    return std::nullopt;
}

// Takes output in chunks cut anywhere and calls on_line for each completed line. "ab\r\ncd" yields
// "ab" and keeps "cd" for the next call.
void LineSplitter::feed(const char* bytes, size_t size, const std::function<void(std::string&&)>& on_line) {
    std::string_view rest(bytes, size);
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const std::string_view piece = rest.substr(0, lf);
        if (!skipping_) {
            // A line longer than the cap is dropped whole, never delivered in part; skipping_
            // lasts until its line feed, even across calls. A '\r' before the line feed counts
            // towards the cap.
            if (carry_.size() + piece.size() > cap_) {
                carry_.clear();
                skipping_ = true;
            } else {
                carry_.append(piece);
            }
        }
        if (lf == std::string_view::npos) break;
        if (!skipping_) {
            if (!carry_.empty() && carry_.back() == '\r') carry_.pop_back();
            on_line(std::move(carry_));
        }
        // Also needed after the move above, which leaves the string in an unspecified state.
        carry_.clear();
        skipping_ = false;
        rest.remove_prefix(lf + 1);
    }
}

// Delivers a last line that had no line feed; call it once the stream has ended. Unlike feed it
// leaves a trailing '\r' in place. The splitter is then ready for a new stream.
void LineSplitter::finish(const std::function<void(std::string&&)>& on_line) {
    if (!skipping_ && !carry_.empty()) on_line(std::move(carry_));
    carry_.clear();
    skipping_ = false;
}

// pid_ is read from child_, as the parameter has been moved from by then. Members are initialized
// in the order the class declares them, so child_ must be declared before pid_.
EngineRun::EngineRun(platform::ChildProcess child) : child_(std::move(child)), pid_(child_.pid()) {}

platform::Fd EngineRun::take_output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return child_.take_output();
}

platform::Fd EngineRun::take_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return child_.take_error();
}

// Takes no lock, so kill_tree can act while another thread waits here.
bool EngineRun::wait_for_end(int timeout_ms) const { return child_.wait_for_end(timeout_ms); }

// Holds the lock while it waits for the status, and kill_tree is held up that long. Calling
// wait_for_end first keeps this short. Gives nothing when no status could be had.
std::optional<platform::ExitStatus> EngineRun::collect() {
    std::lock_guard<std::mutex> lock(mutex_);
    platform::ExitStatus st;
    if (!child_.wait(st)) return std::nullopt;
    return st;
}

void EngineRun::kill_tree() {
    std::lock_guard<std::mutex> lock(mutex_);
    child_.terminate();
}

bool EngineRun::ended() const { return child_.wait_for_end(0); }

// Returns the run, or null with the reason in `err`: ECANCELED once quitting has begun, EBUSY for
// a second export, else the spawn error. An export counts as going until finished is called for
// it, even if its process has ended.
std::shared_ptr<EngineRun> EngineRegistry::start(const platform::SpawnRequest& req, Kind kind,
                                                 std::function<void()> on_quit, int& err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quitting_) {
        err = ECANCELED;
        return nullptr;
    }
    if (kind == Kind::export_files)
        for (const Entry& e : runs_)
            if (e.kind == Kind::export_files) {
                err = EBUSY;
                return nullptr;
            }
    platform::ChildProcess child;
    // Spawned under the lock on purpose: a start either is in the list begin_quit returns or is
    // refused. Without that an engine could slip in unseen during the quit.
    err = platform::spawn(req, child);
    if (err != 0) return nullptr;
    auto run = std::make_shared<EngineRun>(std::move(child));
    runs_.push_back(Entry{kind, run, std::move(on_quit)});
    return run;
}

void EngineRegistry::finished(const std::shared_ptr<EngineRun>& run) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(runs_, [&](const Entry& e) { return e.run == run; });
    }
    changed_.notify_all();
}

// True as soon as no scan is registered, at once if there is none; false if one is still there
// when the time is up. It waits for finished, not for the process itself.
bool EngineRegistry::wait_scans_ended(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const Entry& e : runs_)
            if (e.kind == Kind::scan) return false;
        return true;
    });
}

// Bars new starts from here on and returns a copy of the list, so the caller can work through the
// runs without holding the lock. The entries stay registered until finished removes them.
std::vector<EngineRegistry::Entry> EngineRegistry::begin_quit() {
    std::lock_guard<std::mutex> lock(mutex_);
    quitting_ = true;
    return runs_;
}

bool EngineRegistry::quitting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quitting_;
}

CompletedRun run_engine_to_end(const std::string& engine, const std::vector<std::string>& args, int timeout_ms) {
    const platform::CapturedRun cap = platform::run_to_end(engine_request(engine, args), timeout_ms);
    CompletedRun r;
    r.spawn_error = cap.spawn_error;
    r.timed_out = cap.timed_out;
    // Without a collected status exit_code keeps its default; test spawn_error and timed_out
    // first.
    if (cap.waited) r.exit_code = cap.status.code;
    r.out = lossy_text(cap.out);
    r.err = lossy_text(cap.err);
    return r;
}

// The exit code is not looked at: output that opens with '{' is taken as the answer if it parses.
// Otherwise the error text is shown, or the plain output when that is blank.
EngineAnswer<nlohmann::json> engine_list_devices(const std::string& engine, int timeout_ms) {
    using A = EngineAnswer<nlohmann::json>;
    const CompletedRun run = run_engine_to_end(engine, {"list", "--json"}, timeout_ms);
    if (run.spawn_error != 0) return A::fail("调用不了 salvor（" + engine + "）：" + os_error_text(run.spawn_error));
    if (run.timed_out) return A::fail("设备列表超时");
    const std::string_view rest = salvor::trim_start_unicode(run.out);
    if (!rest.empty() && rest.front() == '{') {
        try {
            return A::of(nlohmann::json::parse(rest));
        } catch (const std::exception& e) {
            return A::fail("设备列表 JSON 解析失败：" + json_error_text(e));
        }
    }
    const bool err_blank = salvor::trim_unicode(run.err).empty();
    return A::fail("设备列表解析失败：" + (err_blank ? run.out : run.err));
}

EngineAnswer<nlohmann::json> DeviceLister::list(const std::string& engine) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) {
        // A card reader stuck in I/O must not gather one engine per poll of the page: wait for the run
        // that is going and take its answer.
        const uint64_t round = round_;
        // Waits for the round to change rather than for running_ to clear: another caller may
        // start a new run before this one wakes, and running_ would then be true again.
        done_.wait(lock, [&] { return round_ != round; });
        return last_;
    }
    running_ = true;
    // Released during the run, so that other callers can get in and join the wait above.
    lock.unlock();
    EngineAnswer<nlohmann::json> answer = engine_list_devices(engine, timeout_ms_);
    lock.lock();
    last_ = answer;
    running_ = false;
    ++round_;
    done_.notify_all();
    return answer;
}

}  // namespace shell
