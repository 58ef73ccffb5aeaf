#include "engine/scan/livepreview.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/errortext.h"
#include "base/utf8.h"
#include "engine/base/jsonfile.h"
#include "engine/base/jsonutil.h"
#include "engine/base/console.h"
#include "engine/judge/imgcheck.h"
#include "engine/judge/thumbs.h"
#include "engine/scan/photorec.h"
#include "platform/exportfs.h"
#include "platform/files.h"
#include "platform/process.h"

namespace salvor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// A line of live.jsonl is a few hundred bytes; one this long was never written by us. A record a
// product: no card's file comes near the cap.
constexpr size_t kMaxRecordLine = 64 * 1024;
constexpr uint64_t kMaxLiveBytes = 1024ull << 20;
// A carving folder whose last change lies this far before a listing of it cannot change again
// without its time changing too, whatever the file system's timestamp granularity.
constexpr auto kFolderSettled = 2s;
// A file time this far from the worker's start or from now was set by PhotoRec from the file's own
// date (which it does only once the file is closed), not by a write.
constexpr auto kDatedSlack = 2s;
constexpr auto kStopPoll = 20ms;
constexpr auto kSleepSlice = 50ms;

// ---- One thumbnail on a thread of its own --------------------------------------------------------

struct ThumbJob {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool ok = false;
};

}  // namespace

// ---- Pieces of the rule ----------------------------------------------------------------------------

uint64_t live_sort_key(std::string_view name) {
    if (name.size() < 2 || (name[0] != 'f' && name[0] != 'F')) return UINT64_MAX;
    return lumivor::leading_decimal(name.substr(1)).value.value_or(UINT64_MAX);
}

std::string live_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::chrono::milliseconds live_interval(uint32_t rate) {
    if (rate <= 1) return 1000ms;
    return std::chrono::milliseconds(1000 / rate);
}

std::string live_record(uint64_t seq, std::string_view name, uint64_t size, std::string_view type, std::string_view ext,
                        const std::optional<std::string>& thumb, const std::optional<std::string>& source,
                        uint64_t total, bool passed_over) {
    return fmt::format(R"({{"seq":{},"name":"{}","size":{},"type":"{}","ext":"{}","thumb":{},"source":{},"total":{}{}}})",
                       seq, json_escape(name), size, type, json_escape(ext), json_str_or_null(thumb),
                       json_str_or_null(source), total, passed_over ? R"(,"passed_over":true)" : "");
}

lumivor::Result<LiveTakeOver> read_earlier_live(const fs::path& live_jsonl) {
    LiveTakeOver t;
    auto read = read_json_lines(
        live_jsonl.string(), kMaxLiveBytes, kMaxRecordLine,
        [&](JsonMembers& record) -> std::string {
            const auto seq = record.number("seq");
            auto name = record.text("name");
            const auto total = record.number("total");
            if (!record.fault().empty()) return record.fault();
            if (seq) t.seq = std::max(t.seq, *seq);
            if (name) t.seen.insert(std::move(*name));
            if (total) t.base_total = std::max(t.base_total, *total);
            return {};
        },
        [&](std::error_code ec) { return fmt::format("读不到 {}：{}", live_jsonl.string(), lumivor::file_error_text(ec)); });
    if (!read) return lumivor::fail(read.error());
    t.ends_mid_line = read->ends_mid_line;
    return t;
}

std::vector<std::string> live_carving_folders(const fs::path& run_folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(run_folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!lumivor::ascii_lower(name).starts_with("recovered")) continue;
        std::error_code sec;
        if (it->is_directory(sec) && !sec) out.push_back(name);
    }
    return out;
}

// ---- The worker ------------------------------------------------------------------------------------

// What the worker knows of one carving folder since it last read it. PhotoRec only adds files, and
// adding one moves the folder's time: while that time stands still (and was read well after the
// folder's last change, so a change within the same clock step cannot hide) the folder is not read
// again. Its unrecorded products are looked at only when their turn comes, since they may still be
// growing (a write into a file does not move its folder's time).
struct LivePreviewWorker::FolderCache {
    bool read = false;  // `count` and `unrecorded` are from a whole reading at `folder_time`
    int64_t folder_time = 0;
    int64_t read_at = 0;
    uint64_t count = 0;
    std::map<std::string, PendingKey> unrecorded;  // by the name on disk
    std::optional<platform::FolderReader> reader;  // opened for this cycle
};

LivePreviewWorker::LivePreviewWorker(LivePreviewSettings settings, LiveHooks hooks,
                                     std::optional<std::vector<std::string>> earlier_dirs)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), earlier_dirs_(std::move(earlier_dirs)) {
    if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
    if (!hooks_.file_now) hooks_.file_now = [] { return fs::file_time_type::clock::now(); };
    if (!hooks_.sleep) hooks_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const uint32_t side = settings_.thumb_side, quality = settings_.quality;
    std::shared_ptr<const platform::Fd> folder = run_folder_;
    auto place = [folder](const fs::path& thumb) {
        return ThumbPlace(folder, "thumbs-live/" + thumb.filename().string());
    };
    if (!hooks_.picture)
        hooks_.picture = [side, quality, place](const fs::path& src, const fs::path& thumb) {
            return live_thumbnail_from_image(src, place(thumb), side, quality).ok();
        };
    if (!hooks_.video)
        hooks_.video = [side, quality, place](const fs::path& src, const fs::path& thumb) {
            return thumbnail_from_shell(src, place(thumb), side, quality).ok();
        };
    interval_ = live_interval(settings_.rate);
    next_allowed_ = hooks_.now();
    started_at_ = hooks_.file_now();
}

LivePreviewWorker::~LivePreviewWorker() {
    if (out_) std::fclose(out_);
}

bool LivePreviewWorker::prepare() {
    const fs::path engine = settings_.run_folder / "engine";
    std::error_code ec;
    fs::create_directories(engine, ec);
    if (ec || !fs::is_directory(engine, ec)) {
        ended_ = true;
        return false;
    }
    if (platform::open_folder(settings_.run_folder.string(), *run_folder_) == 0) {
        platform::Fd live_thumbs;
        // Made ahead only; each thumbnail written there later reports a folder that is not there.
        (void)platform::open_folder_beneath(run_folder_->get(), "thumbs-live", true, live_thumbs);
    }

    const fs::path live = engine / "live.jsonl";
    bool cut_line = false;
    if (settings_.resumed && platform::entry_info(live.string()).exists) {
        auto t = read_earlier_live(live);
        if (!t) {
            // What is there is not the earlier run's record: it is left as it is, and the wall stays empty.
            // The folder is worked in through its handle; she is shown the folder she knows.
            std::string why = t.error();
            const std::string held = settings_.run_folder.string() + "/";
            const std::string shown = settings_.shown_folder.string();
            if (!shown.empty())
                for (size_t at = why.find(held); at != std::string::npos; at = why.find(held, at + shown.size()))
                    why.replace(at, held.size() - 1, shown);
            err_line("      实时预览没有开：" + why);
            ended_ = true;
            return false;
        }
        seq_ = t->seq;
        base_total_ = t->base_total;
        seen_ = std::move(t->seen);
        cut_line = t->ends_mid_line;
    }
    // Never written through a link or into a file someone else put there.
    platform::Fd fd;
    const int open_err = settings_.resumed ? platform::open_own_file_append(live.string(), fd)
                                           : platform::create_fresh_file(live.string(), fd);
    out_ = open_err == 0 ? ::fdopen(fd.get(), "ab") : nullptr;
    if (out_) fd.release();
    if (!out_) {
        ended_ = true;
        return false;
    }
    // A record cut short by an earlier engine must not swallow the first new one.
    if (cut_line && !write_line("")) return false;

    // Folders that were there before this run's PhotoRec belong to an earlier run: on a resume their
    // products are in `seen` and base_total already, and in a reused --out folder the scan does not
    // count them either.
    const std::vector<std::string> earlier = earlier_dirs_ ? *earlier_dirs_ : live_carving_folders(settings_.run_folder);
    for (const auto& d : earlier) old_dirs_.insert(lumivor::ascii_lower(d));
    return true;
}

bool LivePreviewWorker::write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (!out_ || std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
        ended_ = true;
        if (out_) std::fclose(out_);
        out_ = nullptr;
        return false;
    }
    return true;
}

void LivePreviewWorker::note_stop(const std::atomic<bool>& stop) {
    if (!stop_seen_ && stop.load()) {
        stop_seen_ = true;
        deadline_ = hooks_.now() + hooks_.drain;
    }
}

bool LivePreviewWorker::past_deadline() const { return deadline_ && hooks_.now() >= *deadline_; }

namespace {
fs::file_time_type file_time_of(int64_t ns) {
    const std::chrono::sys_time<std::chrono::nanoseconds> t{std::chrono::nanoseconds(ns)};
    return std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(t));
}
}  // namespace

void LivePreviewWorker::read_folder(const std::string& folder_name, const fs::path& folder, FolderCache& cache) {
    const platform::FolderReader& reader = *cache.reader;
    const int64_t read_at = platform::wall_clock_ns();
    std::set<std::string> present;
    uint64_t count = 0;
    bool whole = reader.each_plain_file([&](std::string_view raw_name) {
        if (is_photorec_own_file(raw_name) || is_embedded_thumbnail(raw_name)) return;
        std::string raw(raw_name);
        std::string name = lumivor::valid_utf8(raw) ? raw : lumivor::utf8_lossy(raw);
        // Only a name never met before is looked up.
        if (!seen_.count(name) && !cache.unrecorded.count(raw)) {
            const auto info = reader.plain_file(raw.c_str());
            if (!info) return;
            Pending p;
            p.c.size = info->size;
            p.c.last_write = file_time_of(info->mtime_ns);
            p.c.path = folder / raw;
            p.c.key = live_sort_key(name);
            p.c.name = name;
            p.folder = folder_name;
            p.raw = raw;
            p.appeared = p.looked = cycle_no_;
            PendingKey key{p.c.key, std::move(name), folder_name};
            if (pending_.emplace(key, std::move(p)).second) {
                by_appearance_.emplace(cycle_no_, key);
                cache.unrecorded.emplace(raw, std::move(key));
            }
        }
        ++count;
        present.insert(std::move(raw));
    });
    if (!whole) {
        // A reading cut short adds what it saw but removes nothing, and the folder is read again.
        cache.count = std::max(cache.count, count);
        cache.read = false;
        return;
    }
    for (auto it = cache.unrecorded.begin(); it != cache.unrecorded.end();) {
        const auto gone = present.count(it->first) ? pending_.end() : pending_.find(it->second);
        ++it;  // drop() takes the entry out of `unrecorded`
        if (gone != pending_.end()) drop(gone);
    }
    cache.count = count;
    cache.read = true;
    cache.folder_time = reader.mtime_ns();
    cache.read_at = read_at;
}

void LivePreviewWorker::refresh_folders() {
    std::set<std::string> present;
    std::error_code ec;
    fs::directory_iterator top(settings_.run_folder, ec);
    for (; !ec && top != fs::directory_iterator(); top.increment(ec)) {
        const fs::path folder = top->path();
        const std::string folder_name = folder.filename().string();
        const std::string low = lumivor::ascii_lower(folder_name);
        if (!low.starts_with("recovered") || old_dirs_.count(low)) continue;
        std::error_code sec;
        if (!fs::is_directory(top->symlink_status(sec)) || sec) continue;
        auto& slot = folders_[folder_name];
        if (!slot) slot = std::make_unique<FolderCache>();
        FolderCache& cache = *slot;
        cache.reader.emplace(folder.string());
        if (!cache.reader->ok()) continue;
        present.insert(folder_name);

        const int64_t settled = std::chrono::duration_cast<std::chrono::nanoseconds>(kFolderSettled).count();
        if (!cache.read || cache.reader->mtime_ns() != cache.folder_time || cache.read_at - cache.folder_time < settled)
            read_folder(folder_name, folder, cache);
    }
    // A folder no longer there (or that could not be opened) takes what the worker knew of it along.
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        const auto unrecorded = std::move(it->second->unrecorded);
        for (const auto& [raw, key] : unrecorded)
            if (auto p = pending_.find(key); p != pending_.end()) drop(p);
        it = folders_.erase(it);
    }
}

LivePreviewWorker::PendingMap::iterator LivePreviewWorker::drop(PendingMap::iterator it) {
    by_appearance_.erase({it->second.appeared, it->first});
    if (auto f = folders_.find(it->second.folder); f != folders_.end()) f->second->unrecorded.erase(it->second.raw);
    return pending_.erase(it);
}

bool LivePreviewWorker::look(Pending& p) {
    if (p.looked == cycle_no_) return true;
    const auto f = folders_.find(p.folder);
    const auto info = f != folders_.end() && f->second->reader ? f->second->reader->plain_file(p.raw.c_str())
                                                               : std::nullopt;
    if (!info) return false;
    p.c.size = info->size;
    p.c.last_write = file_time_of(info->mtime_ns);
    p.looked = cycle_no_;
    return true;
}

uint64_t LivePreviewWorker::listed() const {
    uint64_t n = 0;
    for (const auto& [name, cache] : folders_) n += cache->count;
    return n;
}

std::optional<bool> LivePreviewWorker::make_thumbnail(bool video, const fs::path& source, const fs::path& thumb,
                                                      const std::atomic<bool>& stop) {
    auto job = std::make_shared<ThumbJob>();
    auto maker = video ? hooks_.video : hooks_.picture;
    try {
        // Detached from the start: a maker still busy at the deadline is left to its own limits.
        std::thread([job, maker = std::move(maker), source, thumb] {
            bool ok = false;
            try {
                ok = maker(source, thumb);
            } catch (...) {
            }
            std::lock_guard lock(job->mutex);
            job->done = true;
            job->ok = ok;
            job->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(job->mutex);
    while (!job->done) {
        job->done_cv.wait_for(lock, kStopPoll);
        if (job->done) break;
        note_stop(stop);
        if (past_deadline()) return std::nullopt;
    }
    return job->ok;
}

bool LivePreviewWorker::cycle(const std::atomic<bool>& stop) {
    if (ended_) return false;
    ++cycle_no_;
    note_stop(stop);
    const bool final_cycle = past_deadline();
    const bool listed_after_stop = stop_seen_;
    bool no_more_thumbs = final_cycle;

    refresh_folders();
    // The folders stay open for this cycle's looks only.
    struct CloseReaders {
        decltype(folders_)& folders;
        ~CloseReaders() {
            for (auto& [name, cache] : folders) cache->reader.reset();
        }
    } close_readers{folders_};
    auto gone = [&](PendingMap::iterator it) {
        // A file that comes back under the name is new again.
        if (auto f = folders_.find(it->second.folder); f != folders_.end()) {
            if (f->second->count > 0) --f->second->count;
            f->second->read = false;
        }
        return drop(it);
    };

    // PhotoRec writes one product at a time, and the one it is writing is the one that appeared last
    // (in sector order within a look). Until it is closed it is held back, however long PhotoRec
    // pauses between writes to it; see is_ready below.
    std::optional<PendingKey> newest;
    while (!newest && !by_appearance_.empty()) {
        const auto it = pending_.find(by_appearance_.rbegin()->second);
        if (seen_.count(it->second.c.name)) drop(it);
        else if (!look(it->second)) gone(it);
        else newest = it->first;
    }
    uint64_t total = listed() + base_total_;

    auto is_ready = [&](const PendingKey& key, const LiveCandidate& c) {
        // Listed after PhotoRec ended: nothing is being written any more.
        if (listed_after_stop) return true;
        // Taken after the product was looked at, so a write PhotoRec is making now is never ahead of it.
        const auto file_now = hooks_.file_now();
        const auto age = file_now - c.last_write;
        if (age >= decltype(age)::zero() && age < kLiveFresh) return false;
        if (key != newest) return true;
        // PhotoRec stamps a closed product with the date found inside it; a time that no write of
        // this run can have given means the file is complete.
        return c.last_write < started_at_ - kDatedSlack || c.last_write > file_now + kDatedSlack;
    };

    auto wants_thumb = [](const LiveCandidate& c, std::string_view type) {
        return c.size > 0 && (type == "image" || type == "video");
    };
    // Thumbnails come at the rate, products as fast as PhotoRec finds them: when more are waiting than
    // the rate makes in a few seconds, the older ones are recorded at once without one. The counts
    // then keep up with what is found, and the thumbnails made are of what is being found now.
    uint64_t pass_over = 0;
    if (!no_more_thumbs) {
        uint64_t waiting = 0;
        for (auto& [key, p] : pending_)
            if (!seen_.count(p.c.name) && look(p) && (final_cycle || is_ready(key, p.c)) &&
                wants_thumb(p.c, file_type_of(live_extension(p.c.name))))
                ++waiting;
        const uint64_t keep = uint64_t{std::max<uint32_t>(settings_.rate, 1)} * kLiveBehindSeconds;
        if (waiting > keep) pass_over = waiting - keep;
    }

    bool left_over = false;
    rate_bound_ = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const LiveCandidate& c = it->second.c;
        if (seen_.count(c.name)) {
            it = drop(it);
            continue;
        }
        if (!no_more_thumbs) {
            note_stop(stop);
            if (past_deadline()) no_more_thumbs = true;
        }
        if (!look(it->second)) {
            if (total > base_total_) --total;
            it = gone(it);
            continue;
        }
        // A deadline passed within this cycle stops the thumbnails, not the readiness rule: this
        // listing may be older than the stop; the next, final cycle lists again.
        if (!final_cycle && !is_ready(it->first, c)) {
            left_over = true;
            ++it;
            continue;
        }

        const std::string ext = live_extension(c.name);
        const std::string_view type = file_type_of(ext);
        std::optional<std::string> thumb, source;
        bool passed_over = false;
        if (wants_thumb(c, type) && (no_more_thumbs || pass_over > 0)) {
            passed_over = true;
            if (pass_over > 0) --pass_over;
        } else if (wants_thumb(c, type)) {
            // The rate keeps the decoders off PhotoRec's reads; once it has ended there are none.
            if (!stop_seen_ && hooks_.now() < next_allowed_) {
                left_over = true;
                rate_bound_ = true;
                break;
            }
            const fs::path& shown = settings_.shown_folder.empty() ? settings_.run_folder : settings_.shown_folder;
            const fs::path thumb_path = shown / "thumbs-live" / (c.name + ".jpg");
            const bool video = type == "video";
            const std::optional<bool> made = make_thumbnail(video, c.path, thumb_path, stop);
            if (!made) {
                no_more_thumbs = true;  // given up at the deadline: the rest goes without thumbnails
                passed_over = true;
            } else if (*made) {
                const std::string text = thumb_path.string();
                thumb = lumivor::valid_utf8(text) ? text : lumivor::utf8_lossy(text);
                source = video ? "shell" : "image";
            }
            next_allowed_ = hooks_.now() + interval_;
        }

        if (!write_line(live_record(seq_ + 1, c.name, c.size, type, ext, thumb, source, total, passed_over))) return false;
        ++seq_;
        seen_.insert(c.name);
        it = drop(it);
    }

    // PhotoRec has ended once the stop is set, so a listing taken after it is complete: when it left
    // nothing unrecorded there is nothing to drain.
    if (final_cycle || (listed_after_stop && !left_over)) {
        ended_ = true;
        if (out_) std::fclose(out_);
        out_ = nullptr;
        return false;
    }
    return true;
}

void LivePreviewWorker::run(const std::atomic<bool>& stop) {
    // PhotoRec is as busy with the processor as with the card: the thumbnails get what it leaves over.
    platform::put_this_thread_behind_others();
    if (!prepare()) return;
    while (cycle(stop)) {
        // Once the deadline has passed the next cycle is the last; it need not wait. Nor does the
        // first cycle after the stop: it may well be the last. A cycle that ended at the rate limit
        // goes on when the next thumbnail is allowed, so the rate is what was asked for.
        auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kLiveCycle);
        if (rate_bound_)
            pause = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next_allowed_ - hooks_.now()), 1ms, pause);
        const bool stop_known = stop_seen_;
        while (pause > 0ms && !past_deadline()) {
            const auto slice = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(kSleepSlice));
            hooks_.sleep(slice);
            pause -= slice;
            note_stop(stop);
            if (stop_seen_ != stop_known) break;
        }
    }
}

void live_preview_worker(LivePreviewSettings settings, const std::atomic<bool>& stop,
                         std::optional<std::vector<std::string>> earlier_dirs) {
    LivePreviewWorker worker(std::move(settings), {}, std::move(earlier_dirs));
    worker.run(stop);
}

LivePreview::LivePreview(LivePreviewSettings settings) {
    std::vector<std::string> earlier = live_carving_folders(settings.run_folder);
    try {
        thread_ = std::thread([this, s = std::move(settings), e = std::move(earlier)]() mutable {
            try {
                live_preview_worker(std::move(s), stop_, std::move(e));
            } catch (...) {
                // A worker that ends abnormally costs only the preview; the scan goes on.
            }
        });
    } catch (const std::system_error&) {
        // No thread, no preview; the scan itself does not need it.
    }
}

void LivePreview::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace salvor
