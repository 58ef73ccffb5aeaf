/*
 * Starts engine processes, directly or through the privileged helper, and follows them to their
 * end. EngineRun hides which of the two ways was taken; EngineRegistry starts runs under one lock
 * and lists them until finished() is called. run_engine_to_end() builds on both: it reads the two
 * outputs together, enforces a time limit and reports the run as a value. The device list goes
 * through it, and DeviceLister lets callers on several threads share one such run.
 */
#include "shell/runner/enginerun.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/errortext.h"
#include "base/utf8.h"
#include "platform/lifeline.h"

namespace shell {

std::string json_error_text(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ..."; a
        // text without the bracket stays whole.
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
    // However this process ends, the engine learns it and stops.
    const int lifeline = platform::lifeline_read_end();
    if (lifeline >= 0) {
        req.inherit_fds = {lifeline};
        req.env.push_back(std::string(platform::kLifelineVariable) + "=" + std::to_string(platform::kLifelineDescriptor));
    } else {
        // Without a lifeline the variable must go as well, or the engine could inherit a value
        // that names no descriptor of this run.
        req.unset_env.push_back(platform::kLifelineVariable);
    }
    return req;
}

std::optional<std::string> verdict_line(const std::string& out) {
    size_t start = 0;
    // Ends after the last piece: with no LF left, `end` is the size and `start` passes it by one.
    while (start <= out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view line = lumivor::trim_unicode(std::string_view(out).substr(start, end - start));
        if (!line.empty() && line.front() == '{') return std::string(line);
        start = end + 1;
    }
    return std::nullopt;
}

// Chunks may break anywhere, so the unfinished line waits in carry_ and skipping_ remembers an
// oversized one between calls.
void LineSplitter::feed(const char* bytes, size_t size, const std::function<void(std::string&&)>& on_line) {
    std::string_view rest(bytes, size);
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const std::string_view piece = rest.substr(0, lf);
        if (!skipping_) {
            // With a cap of 4, "ab" followed by "cde\n" makes 2 + 3 = 5: the line is dropped, and
            // the LF ends the skipping so that the next line is read normally.
            if (carry_.size() + piece.size() > cap_) {
                carry_.clear();
                skipping_ = true;
            } else {
                carry_.append(piece);
            }
        }
        if (lf == std::string_view::npos) break;
        if (!skipping_) {
            // Tested only once the LF is here, so a CR that ended the previous chunk is removed
            // too.
            if (!carry_.empty() && carry_.back() == '\r') carry_.pop_back();
            on_line(std::move(carry_));
        }
        // A string that was moved from has unspecified content; clearing it gives the next line an
        // empty start.
        carry_.clear();
        skipping_ = false;
        rest.remove_prefix(lf + 1);
    }
}

void LineSplitter::finish(const std::function<void(std::string&&)>& on_line) {
    // Call once at the end of the stream: a last line without LF comes out here, and the splitter
    // is ready for another stream.
    if (!skipping_ && !carry_.empty()) on_line(std::move(carry_));
    carry_.clear();
    skipping_ = false;
}

// pid_ is declared after child_ and remote_, so in both constructors it is read from the member
// already set, not from the moved argument.
EngineRun::EngineRun(platform::ChildProcess child) : child_(std::move(child)), pid_(child_.pid()) {}

EngineRun::EngineRun(std::shared_ptr<RemoteEngine> remote) : remote_(std::move(remote)), pid_(remote_->pid()) {}

platform::Fd EngineRun::take_output() {
    if (remote_) return remote_->take_output();
    std::lock_guard<std::mutex> lock(mutex_);
    return child_.take_output();
}

platform::Fd EngineRun::take_error() {
    if (remote_) return remote_->take_error();
    std::lock_guard<std::mutex> lock(mutex_);
    return child_.take_error();
}

bool EngineRun::wait_for_end(int timeout_ms) const {
    // Taken without mutex_, so that a long wait does not hold up kill_tree() on another thread.
    return remote_ ? remote_->wait_for_end(timeout_ms) : child_.wait_for_end(timeout_ms);
}

std::optional<platform::ExitStatus> EngineRun::collect() {
    if (remote_) {
        remote_->wait_for_end(-1);
        return remote_->status();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    platform::ExitStatus st;
    // Runs under mutex_, which kill_tree() needs as well; hence the rule to call wait_for_end()
    // first.
    if (!child_.wait(st)) return std::nullopt;
    return st;
}

void EngineRun::kill_tree() {
    if (remote_) return remote_->kill_tree();
    std::lock_guard<std::mutex> lock(mutex_);
    child_.terminate();
}

bool EngineRun::ended() const { return wait_for_end(0); }

std::shared_ptr<EngineRun> EngineRegistry::start(const platform::SpawnRequest& req, Kind kind,
                                                 std::function<void()> on_quit, int& err) {
    // Held until the run is recorded, even while the helper is asked: begin_quit() then either
    // finds the run in the list or has already barred it. The check for a second export relies on
    // the same lock.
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
    std::shared_ptr<EngineRun> run;
    if (auto helper = engine_helper()) {
        // Elevated: the helper starts the engine; what it runs is its own program, not argv[0].
        std::string why;
        // argv must hold at least the program, as engine_request() makes it. Only the arguments go
        // to the helper, and a failure there reaches the caller as EPERM.
        auto remote = helper->run(std::vector<std::string>(req.argv.begin() + 1, req.argv.end()), why);
        if (!remote) {
            err = EPERM;
            return nullptr;
        }
        run = std::make_shared<EngineRun>(std::move(remote));
    } else {
        platform::ChildProcess child;
        err = platform::spawn(req, child);
        if (err != 0) return nullptr;
        run = std::make_shared<EngineRun>(std::move(child));
    }
    runs_.push_back(Entry{kind, run, std::move(on_quit)});
    return run;
}

// Every started run has to come back here: an entry left behind would refuse later exports with
// EBUSY, or keep wait_scans_ended() waiting.
void EngineRegistry::finished(const std::shared_ptr<EngineRun>& run) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(runs_, [&](const Entry& e) { return e.run == run; });
    }
    changed_.notify_all();
}

// What counts is finished(), not the death of the process: a scan whose follower is still at work
// is still waited for.
bool EngineRegistry::wait_scans_ended(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const Entry& e : runs_)
            if (e.kind == Kind::scan) return false;
        return true;
    });
}

std::vector<EngineRegistry::Entry> EngineRegistry::begin_quit() {
    std::lock_guard<std::mutex> lock(mutex_);
    quitting_ = true;
    // A copy, whose shared pointers keep the runs alive while the caller ends them without the
    // lock and other threads call finished().
    return runs_;
}

bool EngineRegistry::quitting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quitting_;
}

CompletedRun run_engine_to_end(const std::string& engine, const std::vector<std::string>& args, int timeout_ms,
                               EngineRegistry* registry) {
    CompletedRun r;
    EngineRegistry unlisted;
    // Without a registry a private one serves, so both cases take the same path below.
    EngineRegistry& runs = registry ? *registry : unlisted;
    auto run = runs.start(engine_request(engine, args), EngineRegistry::Kind::to_end, nullptr, r.spawn_error);
    if (!run) return r;
    const platform::Fd out = run->take_output();
    const platform::Fd err = run->take_error();
    // One moment limits reading and waiting together: of 20000 ms, 19500 spent on the outputs
    // leave 500 for the end.
    const int64_t deadline = timeout_ms < 0 ? -1 : platform::monotonic_ms() + timeout_ms;
    std::string out_bytes, err_bytes;
    const bool drained = platform::drain_streams(out, err, deadline, [&](int stream, const char* b, size_t n) {
        (stream == 1 ? out_bytes : err_bytes).append(b, n);
    });
    bool ended = false;
    // If the outputs were not read to their end in time, the run goes straight to the kill below.
    if (drained) {
        const int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - platform::monotonic_ms());
        ended = run->wait_for_end(int(left));
    }
    if (!ended) {
        // Stays set even when the killed engine is collected and exit_code filled, so look at
        // timed_out first.
        r.timed_out = true;
        run->kill_tree();
        ended = run->wait_for_end(1000);
    }
    if (ended) {
        if (const auto st = run->collect()) r.exit_code = st->code;
    } else {
        // Stuck in the kernel (a card reader that never answers): collected whenever it lets go.
        std::thread([run] { run->collect(); }).detach();
    }
    // Done also for an engine that is still stuck; the detached thread's reference keeps the run
    // alive.
    runs.finished(run);
    // Decoded only when whole: a multi-byte character split between two reads would otherwise be
    // damaged.
    r.out = lumivor::utf8_lossy(out_bytes);
    r.err = lumivor::utf8_lossy(err_bytes);
    return r;
}

lumivor::Result<nlohmann::json> engine_list_devices(const std::string& engine, int timeout_ms, EngineRegistry* registry) {
    const CompletedRun run = run_engine_to_end(engine, {"list", "--json"}, timeout_ms, registry);
    if (run.spawn_error != 0) return lumivor::fail("调用不了 salvor（" + engine + "）：" + lumivor::error_text(run.spawn_error));
    if (run.timed_out) return lumivor::fail(kDeviceListTimedOut);
    const std::string_view rest = lumivor::trim_start_unicode(run.out);
    // The exit code is not consulted: a document on standard output is the answer, and text after
    // it makes the parse fail.
    if (!rest.empty() && rest.front() == '{') {
        try {
            return nlohmann::json::parse(rest);
        } catch (const std::exception& e) {
            return lumivor::fail("设备列表 JSON 解析失败：" + json_error_text(e));
        }
    }
    // The engine's own error text is preferred; its standard output stands in when that is blank.
    const bool err_blank = lumivor::trim_unicode(run.err).empty();
    return lumivor::fail("设备列表解析失败：" + (err_blank ? run.out : run.err));
}

lumivor::Result<nlohmann::json> DeviceLister::list(const std::string& engine) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The round whose answer will do: the first one that starts after this call. Callers that come while
    // one runs wait for it and share the next, so that a card reader stuck in I/O gathers no engines.
    const uint64_t wanted = rounds_ended_ + (running_ ? 2 : 1);
    for (;;) {
        // Tested before running_, so a caller whose round has ended takes the stored answer even
        // if a newer round is under way.
        if (rounds_ended_ >= wanted) return last_;
        if (!running_) break;
        done_.wait(lock);
    }
    // Set before the lock is released: of the callers woken together one starts the round, and the
    // others find it running and wait.
    running_ = true;
    lock.unlock();
    lumivor::Result<nlohmann::json> answer = engine_list_devices(engine, timeout_ms_, registry_);
    lock.lock();
    // Failures are stored as well, so callers sharing the round get the same error instead of each
    // trying again.
    last_ = answer;
    running_ = false;
    ++rounds_ended_;
    done_.notify_all();
    return answer;
}

}  // namespace shell
