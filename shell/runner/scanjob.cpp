#include "shell/runner/scanjob.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/errortext.h"
#include "base/exitcodes.h"
#include "base/utf8.h"
#include "platform/blockdev.h"
#include "platform/files.h"
#include "shell/base/jsontext.h"
#include "shell/base/pathinfo.h"
#include "shell/runner/scanlock.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTailLines = 301;
constexpr std::string_view kAnnouncement = "会话目录: ";
constexpr uint64_t kFloor = 512ull << 20;
constexpr int64_t kRateWindowMs = 3000;
constexpr size_t kMaxLine = 1 << 20;
constexpr int kStopCheckMs = 200;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The stamp in a run's cancel file name: the time of its start, but never one an earlier run of this shell
// had, so that no two runs of one session share a cancel file, however close their starts (or however the
// clock was set back between them).
int64_t cancel_stamp_ms() {
    static std::atomic<int64_t> last{-1};
    int64_t prev = last.load();
    int64_t next = 0;
    do {
        next = std::max<int64_t>({0, now_ms(), prev + 1});
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

void append_tail(ScanShared& s, std::string line) {
    std::lock_guard<std::mutex> lock(s.tail_mutex);
    if (s.tail.size() >= kTailLines) s.tail.pop_front();
    s.tail.push_back(std::move(line));
}

// With request_mutex held.
void write_request(const std::string& cancel_file, const std::string& content) {
    const fs::path file = cancel_file;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // A request that could not be written is written again while the stop waits, and the engine is ended
    // by force once the wait is over.
    (void)platform::replace_file(file.parent_path().string(), file.filename().string() + ".tmp",
                                 file.filename().string(), content);
}

// Writes the last request again when the cancel file has gone (its folder removed, say): a stop must not
// be lost while the engine still runs.
void reassert_request(ScanShared& s, const std::string& cancel_file) {
    std::lock_guard<std::mutex> lock(s.request_mutex);
    if (s.request_closed || s.request.empty() || platform::name_exists(cancel_file)) return;
    write_request(cancel_file, s.request);
}

// After the engine's exit: the cancel file goes, and nothing writes it again.
void close_request(ScanShared& s, const std::string& cancel_file) {
    std::lock_guard<std::mutex> lock(s.request_mutex);
    s.request_closed = true;
    std::error_code ec;
    fs::remove(cancel_file, ec);
}

std::string mib(uint64_t bytes) { return std::to_string(bytes / 1048576); }

// The percentage read of a progress record, in hundredths; nothing for a record without one (estimate
// mode).
std::optional<int> read_hundredths_of(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto percent = record.find("percent");
    if (percent == record.end() || !percent->is_number()) return std::nullopt;
    const double p = percent->get<double>();
    if (!(p >= 0)) return std::nullopt;
    return int(std::min(p, 100.0) * 100);
}

// What of a card of `card_bytes` is still to be read; nothing when its size is unknown. Before the first
// progress record, all of it.
std::optional<uint64_t> card_left(uint64_t card_bytes, int read_hundredths) {
    if (card_bytes == 0) return std::nullopt;
    const uint64_t read = uint64_t(std::max(read_hundredths, 0));
    return card_bytes - card_bytes / 10000 * read - card_bytes % 10000 * read / 10000;
}

// The report a scan leaves in its session folder; what the scan-done payload carries of it is a few flags.
constexpr std::string_view kScanReport = "scan-report.json";
constexpr uint64_t kMaxReport = 512ull << 20;

struct ReportStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    bool operator==(const ReportStamp&) const = default;
};

// Which file a path names right now (nothing when none): the engine writes its report whole and renames it
// into place, so a report of this run is another file than the one an earlier run of the session left.
std::optional<ReportStamp> report_stamp(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return ReportStamp{uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

// Whether this run's report says the card went away under PhotoRec: a pull, however late the window
// itself looks for the card. A report an earlier run of the session left (`before`) says nothing of this
// one; the session is hers, so a link in its place is not followed.
bool report_says_card_gone(const std::string& session, const std::optional<ReportStamp>& before) {
    const std::string path = (fs::path(session) / kScanReport).string();
    const std::optional<ReportStamp> now = report_stamp(path);
    if (!now || now == before) return false;
    std::string text;
    if (platform::read_file_no_link(path, kMaxReport, text) != 0) return false;
    const nlohmann::json members = object_members(text, {"card_gone"});
    const auto gone = members.is_object() ? members.find("card_gone") : members.end();
    return members.is_object() && gone != members.end() && gone->is_boolean() && gone->get<bool>();
}

}  // namespace

// The threads of one scan; static members so they may reach the slot's private parts.
struct ScanThreads {
    static void follow_output(std::shared_ptr<ScanCore> core, ScanJob job, platform::Fd out, platform::Fd err,
                              std::string device, std::string run_root, uint64_t live_start);
    static void watch(std::shared_ptr<ScanCore> core, uint64_t generation, std::shared_ptr<ScanShared> shared,
                      std::string path, bool progress, uint64_t start, int period_ms);
    static void low_space_watchdog(ScanSettings settings, std::shared_ptr<ScanShared> shared,
                                   std::string run_root, std::string cancel_file, uint64_t card_bytes);
    static void exit_waiter(std::shared_ptr<ScanCore> core, ScanJob job, std::string run_root,
                            std::optional<std::string> resume_session, std::optional<ReportStamp> report_before);
};

std::optional<std::string> ScanJob::session() const {
    if (!shared) return std::nullopt;
    std::lock_guard<std::mutex> lock(shared->session_mutex);
    return shared->session;
}

void request_stop(ScanShared& s, const std::string& cancel_file, const std::string& content) {
    std::lock_guard<std::mutex> lock(s.request_mutex);
    if (s.request_closed) return;
    s.request = content;
    write_request(cancel_file, content);
}

void stop_scan(const ScanJob& job, const ScanSettings& settings) {
    // A run that has ended is asked nothing: its cancel file is gone, and a stop logged against it would
    // read as a stop of the run that replaces it.
    if (!job.shared || job.shared->done || (job.run && job.run->ended())) return;
    job.shared->canceled = true;
    request_stop(*job.shared, job.cancel_file, "1");
    if (settings.log) settings.log("scan", "请求停止扫描 引擎pid=" + std::to_string(job.pid));
    std::thread([shared = job.shared, run = job.run, cancel_file = job.cancel_file, log = settings.log,
                 grace = settings.timings.stop_grace_ms] {
        for (int waited = 0; waited < grace; waited += kStopCheckMs) {
            sleep_ms(kStopCheckMs);
            if (shared->done) return;
            reassert_request(*shared, cancel_file);
        }
        if (shared->done || !run || run->ended()) return;
        if (log) log("scan", "停止扫描收尾超时，强制结束引擎 pid=" + std::to_string(run->pid()));
        run->kill_tree();
    }).detach();
}

LowSpaceMeter::Verdict LowSpaceMeter::sample(int64_t now, uint64_t free, std::optional<uint64_t> card_left) {
    samples_.emplace_back(now, free);
    // Keep the newest sample that is at least the window old as the base of the rate.
    while (samples_.size() >= 2 && samples_[1].first <= now - kRateWindowMs) samples_.pop_front();
    Verdict v;
    v.free = free;
    const auto& [base_t, base_free] = samples_.front();
    if (base_t <= now - kRateWindowMs) {
        // One step alone would read the engine's reserve file, allocated in a moment, as a torrent.
        const double seconds = std::max(0.001, double(now - base_t) / 1000.0);
        const double rate = base_free > free ? double(base_free - free) / seconds : 0.0;
        v.rate = rate >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(rate);
    }
    v.threshold = v.rate > UINT64_MAX / 15 ? UINT64_MAX : v.rate * 15;
    if (card_left) v.threshold = std::min(v.threshold, *card_left);
    if (v.threshold < kFloor) v.threshold = kFloor;
    v.stop = free < v.threshold;
    return v;
}

JsonlFollower::JsonlFollower(std::string path, uint64_t start) : path_(std::move(path)), position_(start) {}

uint64_t JsonlFollower::size_now(const std::string& path) {
    platform::FileSlice slice;
    if (platform::read_file_from(path, UINT64_MAX, 0, slice)) return 0;
    return slice.size;
}

void JsonlFollower::poll(const std::function<void(const nlohmann::json&)>& on_record) {
    for (;;) {
        platform::FileSlice slice;
        if (platform::read_file_from(path_, position_, kMaxLine + 1, slice)) return;
        const std::pair<uint64_t, uint64_t> id{slice.device, slice.inode};
        if ((identity_ && *identity_ != id) || slice.size < position_) {
            // The engine starts progress.jsonl afresh on every run: a resumed scan's records are new.
            identity_ = id;
            position_ = 0;
            skipping_ = false;
            continue;
        }
        identity_ = id;
        std::string_view bytes = slice.bytes;
        const size_t last_lf = bytes.rfind('\n');
        if (last_lf == std::string_view::npos) {
            // No line end yet: wait for it, unless the line is already longer than any record.
            if (bytes.size() > kMaxLine) {
                position_ += bytes.size();
                skipping_ = true;
                continue;
            }
            return;
        }
        position_ += last_lf + 1;
        std::string_view lines = bytes.substr(0, last_lf + 1);
        while (!lines.empty()) {
            const size_t lf = lines.find('\n');
            std::string_view line = lines.substr(0, lf);
            lines.remove_prefix(lf + 1);
            if (skipping_) {
                skipping_ = false;
                continue;
            }
            if (!lumivor::valid_utf8(line)) continue;
            try {
                on_record(nlohmann::json::parse(line));
            } catch (const std::exception&) {
                // an empty or cut-short line
            }
        }
        if (slice.size <= position_) return;
    }
}

nlohmann::json progress_payload(const nlohmann::json& record) {
    auto get = [&](const char* key) {
        if (record.is_object() && record.contains(key)) return record.at(key);
        return nlohmann::json();
    };
    nlohmann::json mode = get("mode");
    return nlohmann::json{{"t_ms", get("t_ms")},
                          {"mode", mode.is_string() ? mode : nlohmann::json("estimate")},
                          {"percent", get("percent")},
                          {"files_found", get("files_found")},
                          {"phase", get("phase")}};
}

void ScanThreads::follow_output(std::shared_ptr<ScanCore> core, ScanJob job, platform::Fd out, platform::Fd err,
                                std::string device, std::string run_root, uint64_t live_start) {
    ScanShared& s = *job.shared;
    const ScanSettings& settings = core->settings;
    bool watchers = false;
    auto on_out = [&](std::string&& line) {
        if (!lumivor::valid_utf8(line)) return;
        if (line.size() >= kAnnouncement.size() && line.compare(0, kAnnouncement.size(), kAnnouncement) == 0) {
            const std::string session(lumivor::trim_unicode(std::string_view(line).substr(kAnnouncement.size())));
            {
                std::lock_guard<std::mutex> lock(s.session_mutex);
                s.session = session;
            }
            {
                std::lock_guard<std::mutex> lock(s.lock_mutex);
                if (!s.lock_closed) write_scan_lock(settings.data_dir, job.pid, device, run_root, session);
            }
            if (!watchers) {
                watchers = true;
                const fs::path engine_dir = fs::path(session) / "engine";
                const std::string live = (engine_dir / "live.jsonl").string();
                {
                    std::lock_guard<std::mutex> lock(s.follow_mutex);
                    s.watchers_started += 2;
                }
                std::thread(&ScanThreads::watch, core, job.generation, job.shared,
                            (engine_dir / "progress.jsonl").string(), true, uint64_t(0),
                            settings.timings.progress_period_ms)
                    .detach();
                std::thread(&ScanThreads::watch, core, job.generation, job.shared, live, false, live_start,
                            settings.timings.live_period_ms)
                    .detach();
            }
        }
        append_tail(s, std::move(line));
    };
    auto on_err = [&](std::string&& line) {
        if (!lumivor::valid_utf8(line)) return;
        append_tail(s, "[stderr] " + line);
    };
    LineSplitter out_lines(kMaxLine), err_lines(kMaxLine);
    platform::drain_streams(out, err, -1, [&](int stream, const char* bytes, size_t size) {
        LineSplitter& splitter = stream == 1 ? out_lines : err_lines;
        const std::function<void(std::string&&)> sink =
            stream == 1 ? std::function<void(std::string&&)>(on_out) : std::function<void(std::string&&)>(on_err);
        if (size == 0)
            splitter.finish(sink);
        else
            splitter.feed(bytes, size, sink);
    });
    {
        std::lock_guard<std::mutex> lock(s.follow_mutex);
        s.output_ended = true;
    }
    s.follow_changed.notify_all();
}

void ScanThreads::watch(std::shared_ptr<ScanCore> core, uint64_t generation, std::shared_ptr<ScanShared> shared,
                        std::string path, bool progress, uint64_t start, int period_ms) {
    JsonlFollower follower(std::move(path), start);
    for (;;) {
        sleep_ms(period_ms);
        // Read before the poll: a poll that begins after the engine's end takes everything it wrote.
        const bool last = shared->done;
        follower.poll([&](const nlohmann::json& record) {
            if (progress) {
                if (const auto at = read_hundredths_of(record)) shared->read_hundredths = *at;
                core->emit_if_current(generation, "scan-progress", progress_payload(record));
            } else {
                core->emit_if_current(generation, "scan-live", record);
            }
        });
        if (last) break;
    }
    {
        std::lock_guard<std::mutex> lock(shared->follow_mutex);
        ++shared->watchers_finished;
    }
    shared->follow_changed.notify_all();
}

void ScanThreads::low_space_watchdog(ScanSettings settings, std::shared_ptr<ScanShared> shared, std::string run_root,
                                     std::string cancel_file, uint64_t card_bytes) {
    LowSpaceMeter meter;
    const auto clock0 = std::chrono::steady_clock::now();
    while (!shared->done) {
        sleep_ms(settings.timings.low_space_period_ms);
        if (shared->done) break;
        if (shared->canceled || shared->low_space) {
            // Stopping already: only keep the request in place until the engine has gone.
            reassert_request(*shared, cancel_file);
            continue;
        }
        std::optional<uint64_t> free;
        if (settings.free_bytes) free = settings.free_bytes(run_root);
        else if (const auto space = free_space_of(run_root)) free = space->free;
        if (!free) continue;
        const int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock0)
                              .count();
        const LowSpaceMeter::Verdict v = meter.sample(t, *free, card_left(card_bytes, shared->read_hundredths));
        if (!v.stop) continue;
        shared->low_space = true;
        request_stop(*shared, cancel_file, "2");
        if (settings.log)
            settings.log("scan", "暂存卷剩余 " + mib(v.free) + " MB（每秒写入 " + mib(v.rate) + " MB，阈值 " +
                                     mib(v.threshold) + " MB），请求停止");
    }
}

void ScanThreads::exit_waiter(std::shared_ptr<ScanCore> core, ScanJob job, std::string run_root,
                              std::optional<std::string> resume_session, std::optional<ReportStamp> report_before) {
    ScanShared& s = *job.shared;
    const ScanSettings& settings = core->settings;
    job.run->wait_for_end(-1);
    const std::optional<platform::ExitStatus> status = job.run->collect();
    s.done = true;
    {
        std::lock_guard<std::mutex> lock(s.lock_mutex);
        s.lock_closed = true;
        remove_scan_lock(settings.data_dir, job.pid);
    }
    std::optional<int> code;
    if (status) code = status->code;
    if (settings.log)
        settings.log("scan", std::string("引擎退出 code=") + (code ? "Some(" + std::to_string(*code) + ")" : "None") +
                                 " 已取消=" + (s.canceled ? "true" : "false") +
                                 " 空间不足=" + (s.low_space ? "true" : "false"));
    close_request(s, job.cancel_file);
    core->registry->finished(job.run);
    // An engine that was ended from outside never released its session's space reserve; nothing after
    // the scan needs it.
    if (const std::optional<std::string> announced = job.session()) {
        std::error_code ec;
        fs::remove(fs::path(*announced) / "reserve.bin", ec);
    }

    // The last lines and records come after the exit: the readers must reach the end of the output and
    // each watcher must have made its last poll, or "scan-done" overtakes them.
    {
        std::unique_lock<std::mutex> lock(s.follow_mutex);
        s.follow_changed.wait_for(lock, std::chrono::milliseconds(settings.timings.end_wait_ms), [&] {
            return s.output_ended && s.watchers_finished >= s.watchers_started;
        });
    }
    std::string tail;
    {
        std::lock_guard<std::mutex> lock(s.tail_mutex);
        for (const std::string& line : s.tail) {
            if (!tail.empty() || &line != &s.tail.front()) tail += '\n';
            tail += line;
        }
    }
    std::optional<std::string> session = job.session();
    // A resume the engine refused (another card, a break point it cannot use) ends before it announces
    // the session; the page still needs the session to tell the user why.
    if (!session && resume_session && code && (*code == lumivor::kExitResumeOtherCard || *code == lumivor::kExitResumeNoBreakPoint)) session = resume_session;
    nlohmann::json payload{{"session", session ? nlohmann::json(*session) : nlohmann::json()},
                           {"exit_code", code ? nlohmann::json(*code) : nlohmann::json()},
                           {"canceled", s.canceled.load()},
                           {"low_space", s.low_space.load()},
                           {"card_gone", session && report_says_card_gone(*session, report_before)},
                           {"stage", run_root},
                           {"tail", tail}};
    core->emit_if_current(job.generation, "scan-done", payload);
}

ScanControl::ScanControl(ScanSettings settings, std::shared_ptr<EngineRegistry> registry)
    : core_(std::make_shared<ScanCore>()) {
    core_->settings = std::move(settings);
    core_->registry = std::move(registry);
}

void ScanCore::emit_if_current(uint64_t gen, const std::string& name, const nlohmann::json& payload) const {
    if (gen != generation.load() || !settings.emit) return;
    settings.emit(name, payload);
}

void ScanControl::stop_locked() {
    if (slot_) {
        stop_scan(*slot_, core_->settings);
        slot_.reset();
    }
    if (pending_) pending_stop_ = true;
}

uint64_t ScanControl::begin_start() {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    stop_locked();
    const uint64_t ticket = ++core_->generation;
    pending_ = ticket;
    pending_stop_ = false;
    return ticket;
}

void ScanControl::abandon(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    if (pending_ == ticket) pending_.reset();
}

void ScanControl::cancel() {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    stop_locked();
}

std::optional<ScanJob> ScanControl::current() const {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    return slot_;
}

lumivor::Result<std::optional<std::string>> ScanControl::start(uint64_t ticket, const ScanRequest& request) {
    const std::optional<std::string> run_root_text = request.sessions_root ? request.sessions_root : request.resume_session;
    if (!run_root_text) {
        abandon(ticket);
        return lumivor::fail("内部错误：既没有 sessions_root 也没有续扫会话");
    }
    const std::string run_root = *run_root_text;
    // Two engines in one session would write over each other's records, and the scan lock is one.
    if (!core_->registry->wait_scans_ended(core_->settings.timings.start_wait_ms)) {
        abandon(ticket);
        return lumivor::fail("上一次扫描还在收尾，请稍后再试");
    }
    std::error_code ec;
    fs::create_directories(run_root, ec);
    const std::string cancel_file =
        (fs::path(run_root) / (".cancel-" + std::to_string(platform::own_process_id()) + "-" +
                               std::to_string(cancel_stamp_ms()) + ".flag"))
            .string();
    fs::remove(cancel_file, ec);

    std::vector<std::string> args{"scan", "--device", request.device};
    if (request.resume_session) {
        args.insert(args.end(), {"--resume-session", *request.resume_session});
    } else {
        args.insert(args.end(), {"--sessions-root", run_root});
    }
    args.insert(args.end(), {"--live-preview", "--cancel-file", cancel_file});
    if (request.target && !lumivor::trim_unicode(*request.target).empty())
        args.insert(args.end(), {"--target", *request.target});
    // Root's engine runs the PhotoRec installed on the system, never a program named in her configuration.
    if (!core_->settings.photorec.empty() && !engine_helper())
        args.insert(args.end(), {"--photorec", core_->settings.photorec});

    // A resumed session's live records up to now were shown by the run before: only what this run adds
    // is sent, measured before the engine can add any.
    const uint64_t live_start =
        request.resume_session ? JsonlFollower::size_now((fs::path(*request.resume_session) / "engine" / "live.jsonl").string())
                               : 0;
    // Likewise the report the session holds now is an earlier run's.
    const std::optional<ReportStamp> report_before =
        request.resume_session ? report_stamp((fs::path(*request.resume_session) / kScanReport).string()) : std::nullopt;
    auto shared = std::make_shared<ScanShared>();
    int err = 0;
    auto run = core_->registry->start(engine_request(core_->settings.engine, args), EngineRegistry::Kind::scan,
                                [shared, cancel_file] {
                                    shared->canceled = true;
                                    request_stop(*shared, cancel_file, "1");
                                },
                                err);
    if (!run) {
        abandon(ticket);
        return lumivor::fail("启动扫描失败（" + core_->settings.engine + "）：" + lumivor::error_text(err));
    }
    ScanJob job;
    job.generation = ticket;
    job.cancel_file = cancel_file;
    job.shared = shared;
    job.run = run;
    job.pid = run->pid();
    write_scan_lock(core_->settings.data_dir, job.pid, request.device, run_root, std::nullopt);

    platform::Fd out = run->take_output();
    platform::Fd err_pipe = run->take_error();
    std::thread(&ScanThreads::follow_output, core_, job, std::move(out), std::move(err_pipe), request.device, run_root,
                live_start)
        .detach();
    std::thread(&ScanThreads::low_space_watchdog, core_->settings, shared, run_root, cancel_file, request.card_bytes)
        .detach();
    std::thread(&ScanThreads::exit_waiter, core_, job, run_root, request.resume_session, report_before).detach();

    std::lock_guard<std::mutex> lock(slot_mutex_);
    const bool superseded = ticket != core_->generation.load();
    const bool stop_now = superseded || (pending_ == ticket && pending_stop_) || core_->registry->quitting();
    if (pending_ == ticket) pending_.reset();
    if (stop_now) {
        // Stopped (or replaced) while it was starting: it must not carve on unseen.
        stop_scan(job, core_->settings);
    } else {
        slot_ = job;
    }
    return job.session();
}

}  // namespace shell
