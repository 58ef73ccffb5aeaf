#include "engine/scan/scanrun.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/errortext.h"
#include "base/utf8.h"
#include "engine/base/console.h"
#include "engine/card/index.h"
#include "engine/card/winio.h"
#include "engine/scan/livepreview.h"
#include "engine/scan/photorec.h"
#include "engine/scan/scan.h"
#include "platform/asuser.h"
#include "platform/blockdev.h"
#include "platform/disks.h"
#include "platform/elevation.h"
#include "platform/exportfs.h"
#include "platform/files.h"
#include "platform/handback.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/signals.h"

namespace salvor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 100ms;
constexpr auto kDrain = 400ms;
// At the end of the progress the carving folders are listed at most this often, not every round:
// a card yields tens of thousands of files.
constexpr auto kEndCheckEvery = 500ms;
// PhotoRec logs "PhotoRec exited" as its very last act; one that is still there this much later is
// stuck and is ended.
constexpr auto kExitedLogGrace = 2s;
// The cancel file holds "1" or "2"; more than this is not a request text of ours.
constexpr uint64_t kCancelFileLimit = 4096;
// Only the start of photorec.log is looked at to tell whether a pass began; a log this long has
// listed carved files and so certainly began.
constexpr size_t kLogHeadLimit = 1 << 20;
// photorec.log lists every carved file on a line of its own, a few dozen bytes each: no card's log comes
// near this, and no line of PhotoRec's near the line length.
constexpr uint64_t kMaxLogBytes = 4ull << 30;
constexpr size_t kMaxLogLine = 4096;
// Root stops its PhotoRec when her room falls below this, or below what it writes in kRoomAhead at the
// rate seen: that covers the stop's grace time, the wait loop's round and the wrap-up's reports.
constexpr uint64_t kRoomLine = 16ull << 20;
constexpr double kRoomAhead = 2.0;

// The card's size now; nothing when it cannot be opened (pulled out, gone).
std::optional<uint64_t> device_bytes(const std::string& device) {
    auto handle = open_device_read(device);
    if (!handle) return std::nullopt;
    return handle->length;
}

std::string some(const std::optional<int>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

// The entries of the run folder whose lower-cased name begins with "recovered" and that are folders
// (links followed), sorted by name bytes so that "first listed" means the same on every machine.
std::vector<fs::directory_entry> carving_dirs(const fs::path& run_folder) {
    std::vector<fs::directory_entry> dirs;
    std::error_code ec;
    fs::directory_iterator it(run_folder, ec);
    if (ec) return dirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!lumivor::ascii_lower(it->path().filename().string()).starts_with("recovered")) continue;
        // Never through a link: what one leads to is no carving folder of this run.
        std::error_code sec;
        if (it->is_directory(sec) && !sec && !it->is_symlink(sec) && !sec) dirs.push_back(*it);
    }
    std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    return dirs;
}

// Whether photorec.log shows that PhotoRec began a pass over the card.
bool log_shows_a_pass(const fs::path& log) {
    const auto info = platform::entry_info(log.string());
    if (!info.regular) return false;
    if (info.size > kLogHeadLimit) return true;
    std::string text;
    if (platform::read_file_head(log.string(), kLogHeadLimit, text)) return false;
    return text.starts_with("Pass ") || text.find("\nPass ") != std::string::npos;
}

// PhotoRec logs "Total: N files found" when its last pass is done and "PhotoRec exited" as it leaves.
bool log_says_search_done(const fs::path& log) {
    const std::string tail = read_log_tail(log).value_or(std::string());
    return tail.find("PhotoRec exited") != std::string::npos || tail.find("\nTotal: ") != std::string::npos;
}

bool log_says_exited(const fs::path& log) {
    return read_log_tail(log).value_or(std::string()).find("PhotoRec exited") != std::string::npos;
}

// PhotoRec runs in <run>/engine, so everything handed to it must not depend on the engine's own
// working folder; and it opens the card by its system name, not by "\\.\PhysicalDriveN".
std::string absolute_text(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs.string();
}

// Ends PhotoRec for good and reports its exit code.
std::optional<int> end_process(platform::ChildProcess& proc) {
    proc.terminate();
    platform::ExitStatus st;
    if (proc.wait(st)) return st.code;
    return std::nullopt;
}

}  // namespace

// ---- Cancel file ---------------------------------------------------------------------------------------

CancelRequest cancel_request_for(const std::optional<std::string>& content) {
    if (content && lumivor::trim_ascii(*content) == "2") return {"空间不足，立即收手", 300ms};
    return {"取消文件已就位", 3000ms};
}

CancelWatch::CancelWatch(fs::path path) : path_(std::move(path)), at_start_(plain_file_stamp(*path_)) {}

// The cancel file is hers: it is looked at, read and removed only with her rights, so that a file of
// root's she names is neither read nor removed for her.
std::optional<CancelWatch::Stamp> CancelWatch::plain_file_stamp(const fs::path& p) {
    platform::ActingAsUser as_user(platform::invoking_user());
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    Stamp s;
    s.size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    s.mtime = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return s;
}

void CancelWatch::prepare() {
    if (!path_) return;
    // Only a leftover of an earlier run is deleted: the file as it was when the engine started. One
    // written since (the shell's low-space watchdog may act before PhotoRec starts) is a request of this
    // run. Only a plain file is ours to delete: never a folder, a device or whatever a link points to.
    if (auto stamp = plain_file_stamp(*path_); stamp && stamp == at_start_) {
        platform::ActingAsUser as_user(platform::invoking_user());
        std::error_code ec;
        fs::remove(*path_, ec);
        // A leftover that cannot be deleted is remembered, so it cannot stop this scan.
        if (plain_file_stamp(*path_)) stale_ = stamp;
    }
}

std::optional<CancelRequest> CancelWatch::poll() {
    if (!path_) return std::nullopt;
    auto stamp = plain_file_stamp(*path_);
    if (!stamp) return std::nullopt;
    if (stale_) {
        if (*stamp == *stale_) return std::nullopt;
        stale_.reset();
    }
    std::string text;
    std::optional<std::string> content;
    platform::ActingAsUser as_user(platform::invoking_user());
    if (!platform::read_own_file(path_->string(), kCancelFileLimit, text) && lumivor::valid_utf8(text))
        content = std::move(text);
    return cancel_request_for(content);
}

// ---- Completion rule -------------------------------------------------------------------------------------

CarvedTotals carved_totals(const fs::path& run_folder, const std::vector<std::string>& excluded) {
    return CarvedCounter().totals(run_folder, excluded, true);
}

bool CompletionWatch::quiet(const CarvedTotals& totals, std::chrono::steady_clock::time_point now) {
    if (!last_ || last_->totals != totals) {
        last_ = Seen{totals, now};
        return false;
    }
    return now - last_->since >= kQuiet;
}

// ---- A scan that did not read the whole card ----------------------------------------------------------------

namespace {

// Where the searched partition starts on the card, from a carved file's line of photorec.log
// ("../recovered.1/f0004136.jpg\t 2101288-2101327"): its first sector counted from the start of the card,
// less the one its name carries. Nothing for any other line.
std::optional<uint64_t> partition_start_in(std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    std::string_view path = line.substr(0, tab);
    const auto named = product_sector_of(path.substr(path.rfind('/') + 1));
    const std::string_view range = lumivor::trim_ascii(line.substr(tab + 1));
    const size_t dash = range.find('-');
    const auto first = dash == std::string_view::npos ? std::nullopt : lumivor::parse_decimal(range.substr(0, dash), false);
    if (!named || !first || *first < *named) return std::nullopt;
    return *first - *named;
}

}  // namespace

lumivor::Result<std::optional<ReadErrors>> read_errors_in_log(const fs::path& log) {
    static constexpr std::string_view kMark = " read err";
    static constexpr std::string_view kBuffer = "buffer,";
    platform::Fd file;
    const std::error_code ec(platform::open_file_no_link(log.string(), kMaxLogBytes, file), std::generic_category());
    if (ec == std::errc::no_such_file_or_directory) return std::optional<ReadErrors>();
    if (ec) return lumivor::fail(fmt::format("读不到 {}：{}", log.string(), lumivor::file_error_text(ec)));
    ReadErrors found;
    std::optional<uint64_t> partition_start;
    platform::LineReader lines(std::move(file), kMaxLogLine, kMaxLogBytes);
    while (const auto line = lines.next()) {
        const size_t at = line->find(kMark);
        if (at == std::string_view::npos) {
            if (!partition_start) partition_start = partition_start_in(*line);
            continue;
        }
        ++found.count;
        if (found.count > 1) continue;
        const size_t b = line->rfind(kBuffer, at);
        if (b == std::string_view::npos) continue;
        size_t end = b + kBuffer.size();
        while (end < at && (*line)[end] >= '0' && (*line)[end] <= '9') ++end;
        found.first_sector = lumivor::parse_decimal(line->substr(b + kBuffer.size(), end - b - kBuffer.size()), false);
    }
    if (int err = lines.error())
        return lumivor::fail(fmt::format("读不到 {}：{}", log.string(), lumivor::file_error_text({err, std::generic_category()})));
    // On a card with a partition table the failed read, counted from the card's start, would lie past
    // where reading stopped by the partition's offset: a card cut off halfway through its partition
    // would read as stopped at its end. A failed read before the partition is one before any searching.
    if (found.first_sector && partition_start)
        found.first_sector = *found.first_sector > *partition_start ? *found.first_sector - *partition_start : 0;
    return std::optional<ReadErrors>(found);
}

std::optional<SavedOfFound> saved_of_found_in_log(const fs::path& log) {
    const auto tail = read_log_tail(log);
    if (!tail) return std::nullopt;
    std::optional<SavedOfFound> sums;
    std::string_view text = *tail;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        static constexpr std::string_view kEnd = " recovered";
        const size_t colon = line.find(": ");
        const size_t slash = line.find('/');
        if (!line.ends_with(kEnd) || colon == std::string_view::npos || slash == std::string_view::npos || slash < colon)
            continue;
        const auto saved = lumivor::parse_decimal(line.substr(colon + 2, slash - colon - 2), false);
        const auto found = lumivor::parse_decimal(line.substr(slash + 1, line.size() - kEnd.size() - slash - 1), false);
        if (!saved || !found) continue;
        if (!sums) sums.emplace();
        sums->saved += *saved;
        sums->found += *found;
    }
    return sums;
}

uint64_t reading_stopped_at(const RunEnding& e) {
    if (e.read_errors && e.read_errors->first_sector) return *e.read_errors->first_sector;
    return e.sector;
}

std::optional<std::string> cut_short_reason(const RunEnding& e) {
    if (e.canceled) return std::nullopt;
    const uint64_t stopped = reading_stopped_at(e);
    const std::string at = lumivor::fixed_decimal(progress_percent(stopped, e.total_sectors), 1);
    // A card that went away or failed is why PhotoRec stopped, whatever screen it was left on.
    std::string where = fmt::format("扫到 {}% 处", at);
    if (e.read_errors && e.read_errors->first_sector)
        where = e.total_sectors > 0 ? fmt::format("第 {} 扇区（约 {}% 处）", stopped, at)
                                    : fmt::format("第 {} 扇区", stopped);
    if (e.device_bytes_before != 0 && !e.device_bytes_after)
        return fmt::format("扫描中读不到卡了（卡被拔出或不再响应），从{}起没有读到，那之后的照片没有找", where);
    if (e.device_bytes_before != 0 && *e.device_bytes_after != e.device_bytes_before)
        return fmt::format("扫描中卡的容量从 {} 字节变成了 {} 字节（卡被拔出或不再响应），从{}起没有读到，那之后的照片没有找",
                           e.device_bytes_before, *e.device_bytes_after, where);
    if (e.read_errors && e.read_errors->count > 0)
        return fmt::format("读卡出错 {} 次，从{}起读不出来（卡被拔出、不再响应或有坏块），那之后的照片可能没有找全",
                           e.read_errors->count, where);
    if (e.stall) return fmt::format("PhotoRec 扫到 {}% 时{}，已结束它", at, *e.stall);
    if (e.gave_up)
        return fmt::format("PhotoRec 扫到 {}% 时自己停止了搜索（多半是会话目录所在的磁盘满了或不能写），没有扫完整张卡", at);
    if (e.failed_exit) return fmt::format("PhotoRec 扫到 {}% 时异常退出（exit={}）", at, some(e.exit_code));
    return std::nullopt;
}

// ---- The run -----------------------------------------------------------------------------------------------

namespace {

// Why a folder could not be taken to work in, in her words.
std::string taken_error(int err) {
    if (err == EPERM) return "这个文件夹不属于你，管理员身份不在里面工作";
    return lumivor::error_text(err);
}

}  // namespace

namespace {

// The real folder `name` in the taken folder `base`, made (root's, her group may read) when missing and
// `create`. `made` tells whether it was made here. The folder opened is checked to be the one the name
// leads to: a link or anything else there is refused. 0 or the errno.
int open_real_folder(int base, const char* name, bool create, gid_t reader, platform::Fd& out, bool& made) {
    made = false;
    struct stat named {};
    if (::fstatat(base, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !create) return errno;
        if (::mkdirat(base, name, 0700) != 0) return errno;
        made = true;
        if (::fstatat(base, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    }
    if (S_ISLNK(named.st_mode)) return ELOOP;
    if (!S_ISDIR(named.st_mode)) return ENOTDIR;
    platform::Fd fd(::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0) return errno;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return EAGAIN;
    if (made && (::fchown(fd.get(), 0, reader) != 0 || ::fchmod(fd.get(), reader != 0 ? 0750 : 0700) != 0)) return errno;
    out = std::move(fd);
    return 0;
}

// The files the engine and PhotoRec write in <run>/engine: each must be missing or a plain file of a
// single link, or what root writes there would go through what somebody planted.
constexpr const char* kEngineFiles[] = {"photorec.ses", "photorec.log", "progress.jsonl", "live.jsonl",
                                        "engine-stdout.raw", "screen-dump.txt"};

// What in a folder root took is not as it must be before the run: for a new session, anything but
// `engine` in it and anything in `engine`; otherwise a fixed name in `engine` that is not a plain file.
std::optional<std::string> planted_in(int run, int engine, bool fresh) {
    std::optional<std::string> found;
    auto look = [&](int folder, const char* where, bool only_engine) {
        DIR* d = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d) {
            found = where;
            return;
        }
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n(e->d_name);
            if (n == "." || n == ".." || (only_engine && n == "engine")) continue;
            found = std::string(where) + std::string(n);
            break;
        }
        ::closedir(d);
    };
    if (fresh) {
        look(run, "", true);
        if (!found) look(engine, "engine/", false);
        return found;
    }
    for (const char* name : kEngineFiles) {
        struct stat st {};
        if (::fstatat(engine, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::string("engine/") + name;
    }
    return std::nullopt;
}

}  // namespace

lumivor::Result<std::unique_ptr<RunFolderHold>> RunFolderHold::take(platform::Fd run_folder, const fs::path& path, bool fresh) {
    std::unique_ptr<RunFolderHold> hold(new RunFolderHold());
    hold->run_ = std::move(run_folder);
    const auto user = platform::invoking_user();
    if (!platform::is_elevated()) {
        // Beneath the held folder, never through a link, and as her: the kernel's own checks decide.
        platform::ActingAsUser as_user(user);
        if (int err = platform::open_folder_beneath(hold->run_.get(), "engine", true, hold->engine_))
            return lumivor::fail("创建 engine 目录失败: " + lumivor::error_text(err));
        return hold;
    }
    // Given back to her; her window follows the scan's records here meanwhile, so her group may read.
    const gid_t reader = user ? user->gid : 0;
    hold->taken_.emplace(user ? user->uid : 0, reader);
    // The run folder is root's before anything in it is opened or made: from then on nobody else can add,
    // rename or replace an entry there, so what is opened next stays what PhotoRec works in.
    if (int err = hold->taken_->take(hold->run_.get(), path.string())) return lumivor::fail("创建输出目录失败: " + taken_error(err));
    bool made = false;
    if (int err = open_real_folder(hold->run_.get(), "engine", true, reader, hold->engine_, made))
        return lumivor::fail("创建 engine 目录失败: " + lumivor::error_text(err));
    if (!made)
        if (int err = hold->taken_->take(hold->engine_.get(), "engine")) return lumivor::fail("创建 engine 目录失败: " + taken_error(err));
    // A resumed scan's live preview adds its thumbnails to the earlier run's; none, or no real folder:
    // the live preview makes its own.
    platform::Fd live_thumbs;
    bool thumbs_made = false;
    if (open_real_folder(hold->run_.get(), "thumbs-live", false, reader, live_thumbs, thumbs_made) == 0)
        if (int err = hold->taken_->take(live_thumbs.get(), "thumbs-live")) return lumivor::fail("创建输出目录失败: " + taken_error(err));
    if (auto planted = planted_in(hold->run_.get(), hold->engine_.get(), fresh))
        return lumivor::fail(fmt::format("{} 里的 {} 不是本程序留下的（可能是别人放进来的链接或文件），管理员身份不在这里扫描",
                                         path.string(), *planted));
    return hold;
}

std::optional<fs::path> newest_recovered_dir(const fs::path& run_folder) {
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const auto& d : carving_dirs(run_folder)) {
        std::error_code ec;
        auto t = fs::last_write_time(d.path(), ec);
        if (ec) continue;
        if (!best || t > best_time) {
            best = d.path();
            best_time = t;
        }
    }
    return best;
}

namespace {

// One PhotoRec process watched round by round until it ends by itself, the completion rule or a stall
// ends it, or a stop is asked for; what the watch saw is left in `run` and `ending`.
class RunWatch {
public:
    // `room_of` (-1: none) is the run folder whose room for her root watches itself.
    RunWatch(const ScanOptions& opts, const fs::path& run_folder, const std::vector<std::string>& excluded,
             platform::ChildProcess& proc, ScanShared& shared, ScanClock::time_point t0, int room_of)
        : opts_(opts), run_folder_(run_folder), log_path_(run_folder / "engine" / "photorec.log"),
          excluded_(excluded), proc_(proc), shared_(shared), t0_(t0), next_end_check_(t0), room_of_(room_of) {}

    // Fails only when the process can no longer be waited for (it is ended then).
    lumivor::Result<std::monostate> watch(CancelWatch& cancel) {
        for (;;) {
            platform::ExitStatus st;
            int err = 0;
            const int w = proc_.try_wait(st, err);
            if (w == 1) {
                run.exit_code = st.code;
                return std::monostate{};
            }
            if (w < 0) {
                end_process(proc_);
                shared_.running = false;
                return lumivor::fail(std::string("wait 失败: ") + lumivor::error_text(err));
            }
            const auto now = ScanClock::now();
            if (ended_by_progress(now)) return std::monostate{};
            // A cancel file that exists decides, even when a timer or Ctrl+C asked for a stop in this round.
            if (auto req = cancel.poll()) {
                out_line("\n  [取消] 收到 GUI 取消请求（" + req->reason + "）\n");
                stop(req->grace);
                return std::monostate{};
            }
            if (auto left = room_running_out(now)) {
                out_line(fmt::format("\n  [取消] 会话目录所在的磁盘上留给你的空间只剩 {}（空间不足，立即收手）\n",
                                     human_size(*left)));
                stop(300ms);
                return std::monostate{};
            }
            if ((opts_.cancel_after && now - t0_ >= *opts_.cancel_after) || platform::stop_requested()) {
                stop(3000ms);
                return std::monostate{};
            }
            std::this_thread::sleep_for(kPoll);
        }
    }

    PhotoRecRun run;
    RunEnding ending;
    std::optional<std::string> never_started;  // PhotoRec did not get going: the run is an error

private:
    // PhotoRec writes with root's rights, past the blocks kept for root and past her quota: root stops it
    // itself where what she may use runs out, leaving room for what it writes in the stop's grace time
    // and the wrap-up. The room left when that line is reached.
    std::optional<uint64_t> room_running_out(ScanClock::time_point now) {
        if (room_of_ < 0) return std::nullopt;
        const auto user = platform::invoking_user();
        const auto room = platform::room_for_user(room_of_, user ? user->uid : 0);
        if (!room) return std::nullopt;
        uint64_t line = kRoomLine;
        if (last_room_ && now > last_room_->first && last_room_->second > *room) {
            const double seconds = std::chrono::duration<double>(now - last_room_->first).count();
            const double per_second = double(last_room_->second - *room) / seconds;
            if (per_second * kRoomAhead > double(line)) line = per_second >= 1e18 ? UINT64_MAX : uint64_t(per_second * kRoomAhead);
        }
        if (!last_room_ || now - last_room_->first >= 1s) last_room_ = std::make_pair(now, *room);
        if (*room < line) return *room;
        return std::nullopt;
    }

    // What this round's progress and screen say: true when the run ended here (PhotoRec finished at
    // its menu, or stuck).
    bool ended_by_progress(ScanClock::time_point now) {
        const auto p = snapshot(shared_.progress);
        const double percent = progress_percent(p.sector, p.total_sectors);
        const StallVerdict stall = photorec_stall(shared_, proc_, now);

        // PhotoRec waiting for a key once its search is over sits in its final menu: the scan is done.
        // The progress line is repainted only about once a second, so the last percentage seen may
        // stand well below 100 by then; the log tells.
        if (stall.kind == PhotoRecStall::Prompt &&
            (percent >= CompletionWatch::kEndPercent || log_says_search_done(log_path_))) {
            finish_at_menu("\n  [完成] 扫描已结束，引擎停在菜单等待按键，主动收掉引擎进程\n");
            return true;
        }
        if (p.total_sectors > 0 && percent >= CompletionWatch::kEndPercent) return ended_at_the_end(now);
        completion_.reset();
        log_exited_at_.reset();
        if (stall.kind == PhotoRecStall::None) return false;
        end_stalled(stall, p);
        return true;
    }

    // At 100%: PhotoRec that logged its exit but lingers, or whose carving folders stay still, sits in
    // its menu and is ended.
    bool ended_at_the_end(ScanClock::time_point now) {
        if (now < next_end_check_) return false;
        next_end_check_ = now + kEndCheckEvery;
        if (!log_exited_at_ && log_says_exited(log_path_)) log_exited_at_ = now;
        const bool quiet = completion_.quiet(shared_.carved.totals(run_folder_, excluded_, true), now);
        if (log_exited_at_ && now - *log_exited_at_ >= kExitedLogGrace) {
            finish_at_menu("\n  [完成] 已到 100% 且引擎日志已记下退出，引擎进程仍在，主动收掉引擎进程\n");
            return true;
        }
        if (!log_exited_at_ && quiet) {
            finish_at_menu(fmt::format("\n  [完成] 已到 100% 且文件数 {} 个静止 8s，引擎仍未退出（停在菜单），主动收掉引擎进程\n",
                                       completion_.last_totals().files));
            return true;
        }
        return false;
    }

    // PhotoRec stuck partway: a scan cut short when it had begun, else one that never started.
    void end_stalled(const StallVerdict& stall, const ScanProgressValues& p) {
        const bool began =
            shared_.console_snapshot().progress_seen || p.total_sectors > 0 || log_shows_a_pass(log_path_);
        std::string what = stall.kind == PhotoRecStall::Prompt
                               ? "停在需要按键的界面" +
                                     (stall.screen_line.empty() ? std::string() : "（" + stall.screen_line + "）")
                               : std::string("一直没有扫描进度，也不再有任何输出");
        run.exit_code = end_process(proc_);
        if (began) {
            ending.stall = what;
        } else {
            never_started = "PhotoRec " + what + "，扫描没有开始，已结束它";
        }
    }

    // A stop asked for: PhotoRec's process group is interrupted and given `grace` to exit, then ended.
    void stop(std::chrono::milliseconds grace) {
        auto p = snapshot(shared_.progress);
        double percent = progress_percent(p.sector, p.total_sectors);
        out_line(fmt::format("\n  [取消] 在 {}% 处请求取消（{}/{} 扇区，已找到 {} 个文件）\n", lumivor::fixed_decimal(percent, 1),
                             p.sector, p.total_sectors, p.files_found));
        bool sent = proc_.interrupt_group();
        out_line(fmt::format("  [取消] 向引擎进程组发送 CTRL_BREAK: {}", sent ? "true" : "false"));
        const auto deadline = ScanClock::now() + grace;
        bool exited = false;
        platform::ExitStatus st;
        for (;;) {
            int err = 0;
            if (proc_.try_wait(st, err) == 1) {
                exited = true;
                break;
            }
            auto now = ScanClock::now();
            if (now >= deadline) break;
            std::this_thread::sleep_for(std::min<ScanClock::duration>(kPoll, deadline - now));
        }
        if (exited) {
            run.exit_code = st.code;
            out_line("  [取消] 引擎已优雅退出 exit=" + some(run.exit_code));
        } else {
            out_line(fmt::format("  [取消] 引擎 {} 内未退出，强制 TerminateProcess", grace >= 1s ? "3s" : "0.3s"));
            run.exit_code = end_process(proc_);
        }
        run.canceled = true;
    }

    void finish_at_menu(const std::string& line) {
        out_line(line);
        proc_.terminate();
        platform::ExitStatus st;
        run.exit_code = proc_.wait(st) ? st.code : 0;
        run.engine_forced_finish = true;
    }

    const ScanOptions& opts_;
    const fs::path& run_folder_;
    const fs::path log_path_;
    const std::vector<std::string>& excluded_;
    platform::ChildProcess& proc_;
    ScanShared& shared_;
    const ScanClock::time_point t0_;
    CompletionWatch completion_;
    ScanClock::time_point next_end_check_;
    std::optional<ScanClock::time_point> log_exited_at_;
    const int room_of_;
    std::optional<std::pair<ScanClock::time_point, uint64_t>> last_room_;
};

// PhotoRec started with the threads that follow it. From the start on, every way out ends it: it is
// never left to carve unobserved.
struct Launched {
    platform::ChildProcess proc;
    std::shared_ptr<ScanShared> shared;
};

lumivor::Result<Launched> launch_photorec(const ScanOptions& opts, const fs::path& run_folder, const RunFolderHold& hold,
                                          const std::string& command, const std::vector<std::string>& excluded,
                                          ScanClock::time_point t0) {
    // Root's PhotoRec parses the card's content: it runs confined to the run folder root took, or not at all.
    std::optional<PhotoRecConfinement> confined;
    if (platform::is_elevated()) confined = PhotoRecConfinement{platform::kBubblewrap, hold.run_folder()};
    auto started = start_photorec(absolute_text(opts.photorec), hold.engine_folder(),
                                  absolute_text(platform::native_device_path(opts.device)), command, confined);
    if (!started) return lumivor::fail(started.error());
    Launched l{std::move(*started), nullptr};
    auto shared = make_scan_shared(run_folder, excluded, t0, opts.fallback_after, opts.simulate_parse_fail);
    if (!shared) {
        end_process(l.proc);
        return lumivor::fail(shared.error());
    }
    l.shared = *shared;
    l.shared->first_pass = first_pass_of(command);
    platform::Fd output = l.proc.take_output();
    if (!output.valid()) {
        end_process(l.proc);
        return lumivor::fail("无法接管 stdout");
    }
    platform::Fd error = l.proc.take_error();
    if (!error.valid()) {
        end_process(l.proc);
        return lumivor::fail("无法接管 stderr");
    }
    start_scan_threads(l.shared, std::move(output), std::move(error));
    return l;
}

// Once PhotoRec has ended: the readers' last records, the progress they leave and PhotoRec's error
// lines.
void take_last_records(ScanShared& shared, PhotoRecRun& run) {
    // The console reader ends with PhotoRec's output, so the wait is usually far shorter than the bound.
    shared.wait_streams_ended(kDrain);
    const auto p = snapshot(shared.progress);
    run.sector = p.sector;
    run.total_sectors = p.total_sectors;
    run.files_found = p.files_found;
    run.pass = p.pass;
    run.estimate_mode = p.estimate_active;
    for (const auto& line : shared.stderr_snapshot()) err_line("  [引擎错误] " + line);
}

// PhotoRec that ended by itself: an error when it never scanned, else whether it ended well.
void judge_own_exit(ScanShared& shared, RunWatch& w) {
    if (w.never_started || w.run.canceled || w.run.engine_forced_finish || w.ending.stall) return;
    const bool began =
        shared.console_snapshot().progress_seen || w.run.total_sectors > 0 || log_shows_a_pass(w.run.log_path);
    if (began) {
        w.ending.failed_exit = !w.run.exit_code || *w.run.exit_code != 0;
        return;
    }
    // The screen line PhotoRec left, usually why it stopped ("Unable to open file or device ...").
    std::string line = shared.console_snapshot().bottom_line;
    w.never_started = fmt::format("PhotoRec 没有开始扫描就退出了（exit={}）{}", some(w.run.exit_code),
                                  line.empty() ? std::string() : "：" + line);
}

// Whether the whole card was read: from how the run ended, PhotoRec's log and the card's size now.
void judge_completeness(const std::string& device, RunWatch& w) {
    RunEnding& ending = w.ending;
    const PhotoRecRun& run = w.run;
    ending.sector = run.sector;
    ending.canceled = run.canceled;
    ending.exit_code = run.exit_code;
    ending.total_sectors = run.total_sectors;
    // The log is PhotoRec's own, written where nobody else could meanwhile; one it could not finish
    // says nothing of failed reads.
    if (auto errors = read_errors_in_log(run.log_path)) ending.read_errors = *errors;
    // Seen when it could not write a carved file or its own folders: it stops the search there.
    if (const auto tail = read_log_tail(run.log_path))
        ending.gave_up = tail->find("PhotoRec has been stopped") != std::string::npos;
    ending.device_bytes_after = device_bytes(device);
    w.run.cut_short = cut_short_reason(ending);
    // The report's stop point is the one the message names, also when the last progress record came
    // before the card stopped answering (or there was none yet).
    w.run.sector = reading_stopped_at(ending);
}

}  // namespace

lumivor::Result<PhotoRecRun> run_photorec(const ScanOptions& opts, const fs::path& run_folder, const RunFolderHold& hold,
                                          const std::string& command, bool resumed, CancelWatch& cancel) {
    out_line("[2/5] 启动 PhotoRec 子进程并解析进度…");

    cancel.prepare();

    std::error_code ec;
    if (!fs::exists(opts.photorec, ec)) return lumivor::fail("找不到 PhotoRec：" + opts.photorec);
    // The log says when PhotoRec is done: an earlier run's words in it would end this one at once.
    if (int err = platform::remove_file(hold.engine_folder(), "photorec.log"); err != 0 && err != ENOENT)
        return lumivor::fail("删不掉上一次的 photorec.log：" + lumivor::error_text(err));
    // Everything below works in the folder as it was settled, through its handle; `run_folder` is only
    // what the user is shown.
    const fs::path here = platform::held_path(hold.run_folder());

    // Stopped and joined on every way out of the run (its wait is bounded, see livepreview.h).
    std::optional<LivePreview> live;
    if (opts.live_preview)
        live.emplace(
            LivePreviewSettings{here, 256, 80, std::max<uint32_t>(opts.live_rate, 1), resumed, run_folder});

    std::vector<std::string> excluded;
    if (!resumed)
        for (const auto& d : carving_dirs(here)) excluded.push_back(d.path().filename().string());

    const uint64_t device_bytes_before = device_bytes(opts.device).value_or(0);
    // A disk node inside the confinement could still be written through a link to it: the kernel keeps
    // the card read-only while PhotoRec has it, and it goes back as it was on every way out.
    platform::ReadOnlyDevice card_kept;
    if (platform::is_elevated())
        if (int err = card_kept.take(platform::native_device_path(opts.device)); err != 0 && err != ENOTBLK)
            return lumivor::fail("无法让系统把卡设为只读（" + lumivor::error_text(err) + "），扫描没有开始");
    const auto t0 = ScanClock::now();
    auto launched = launch_photorec(opts, here, hold, command, excluded, t0);
    if (!launched) return lumivor::fail(launched.error());
    platform::ChildProcess& proc = launched->proc;
    const std::shared_ptr<ScanShared>& shared = launched->shared;

    RunWatch w(opts, here, excluded, proc, *shared, t0, platform::is_elevated() ? hold.run_folder() : -1);
    w.run.log_path = here / "engine" / "photorec.log";
    w.ending.device_bytes_before = device_bytes_before;
    if (auto watched = w.watch(cancel); !watched) return lumivor::fail(watched.error());

    PhotoRecRun& run = w.run;
    shared->running = false;
    run.elapsed_sec = std::chrono::duration<double>(ScanClock::now() - t0).count();
    take_last_records(*shared, run);
    run.leftover = count_photorec_processes(opts.photorec, proc.pid());
    if (auto newest = newest_recovered_dir(here)) run.newest_recovered = run_folder / newest->filename();
    live.reset();

    judge_own_exit(*shared, w);
    if (w.never_started) return lumivor::fail(*w.never_started);
    judge_completeness(opts.device, w);
    // PhotoRec that could not write what it found (no room left, a folder it cannot create) still
    // ends "normally"; a scan that saved nothing of what it found is a failure, never "0 files".
    if (const auto sums = saved_of_found_in_log(run.log_path); sums && sums->found > 0 && sums->saved == 0)
        return lumivor::fail(fmt::format("PhotoRec 找到了 {} 个文件，却一个也没能写进 {}（磁盘满了或不能写），这次扫描没有结果",
                                         sums->found, run_folder.string()));
    return run;
}

}  // namespace salvor
