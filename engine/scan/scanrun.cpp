#include "engine/scan/scanrun.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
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
#include "platform/disks.h"
#include "platform/elevation.h"
#include "platform/exportfs.h"
#include "platform/files.h"
#include "platform/io.h"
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

std::optional<CancelWatch::Stamp> CancelWatch::plain_file_stamp(const fs::path& p) {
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

// Where the searched partition starts on the card, from a carved file's line of photorec.log: its first
// sector counted from the start of the card, less the one its name carries. Nothing for any other line.
std::optional<uint64_t> partition_start_in(std::string_view line) {
    const auto f = logged_file_of(line);
    if (!f || f->first < f->sector) return std::nullopt;
    return f->first - f->sector;
}

// The numbers a line ends with, before a "[label]", in order.
std::vector<uint64_t> trailing_numbers(std::string_view line) {
    if (line.ends_with(']'))
        if (const size_t open = line.rfind(" ["); open != std::string_view::npos) line = line.substr(0, open);
    std::vector<uint64_t> numbers;
    for (;;) {
        line = lumivor::trim_ascii(line);
        const size_t space = line.rfind(' ');
        const std::string_view word = space == std::string_view::npos ? line : line.substr(space + 1);
        const auto n = lumivor::parse_decimal(word, false);
        if (!n) break;
        numbers.insert(numbers.begin(), *n);
        if (space == std::string_view::npos) break;
        line = line.substr(0, space);
    }
    return numbers;
}

// The card's geometry from PhotoRec's "Disk ... - CHS 529 32 63" line: heads per cylinder and sectors per
// track. Nothing for any other line.
struct Geometry {
    uint64_t heads = 0;
    uint64_t sectors = 0;
};
std::optional<Geometry> geometry_in(std::string_view line) {
    if (!line.starts_with("Disk ")) return std::nullopt;
    const size_t at = line.find(" - CHS ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + 7);
    rest = rest.substr(0, rest.find(" ("));
    const auto n = trailing_numbers(rest);
    if (n.size() != 3 || n[1] == 0 || n[2] == 0) return std::nullopt;
    return Geometry{n[1], n[2]};
}

// The partition PhotoRec searched, from the line naming it after "Analyse": its start, end and size in
// sectors ("   P FAT32   2048   1064959   1062912 [NO NAME]"), or the start and end in cylinders, heads
// and sectors of the card's geometry before the size. Only a line whose end and size agree with its
// start counts.
struct Extent {
    uint64_t start = 0;
    uint64_t sectors = 0;
};
std::optional<Extent> searched_partition(std::string_view line, const std::optional<Geometry>& g) {
    const auto n = trailing_numbers(line);
    const size_t k = n.size();
    auto agrees = [](uint64_t start, uint64_t end, uint64_t size) { return end >= start && end - start + 1 == size; };
    if (k >= 7 && g) {
        auto lba = [&](size_t i) { return (n[i] * g->heads + n[i + 1]) * g->sectors + n[i + 2] - 1; };
        if (n[k - 5] >= 1 && n[k - 2] >= 1 && agrees(lba(k - 7), lba(k - 4), n[k - 1])) return Extent{lba(k - 7), n[k - 1]};
    }
    if (k >= 3 && agrees(n[k - 3], n[k - 2], n[k - 1])) return Extent{n[k - 3], n[k - 1]};
    return std::nullopt;
}

// The card's size in sectors and its sector size from PhotoRec's "Disk /dev/sdc - 3221 MB / 3072 MiB -
// 6291456 sectors (RO), sector size=512" line; the size stays 0 where the line gives the geometry instead.
struct DiskLine {
    uint64_t sectors = 0;
    uint64_t sector_size = 512;
};
std::optional<DiskLine> disk_line(std::string_view line) {
    if (!line.starts_with("Disk ")) return std::nullopt;
    DiskLine d;
    static constexpr std::string_view kSize = "sector size=";
    if (const size_t at = line.find(kSize); at != std::string_view::npos) {
        const auto n = lumivor::parse_decimal(line.substr(at + kSize.size()), false);
        if (!n || *n == 0) return std::nullopt;
        d.sector_size = *n;
    }
    if (const size_t at = line.find(" sectors"); at != std::string_view::npos) {
        const auto n = trailing_numbers(line.substr(0, at));
        if (!n.empty()) d.sectors = n.back();
    }
    return d;
}

// The number after `key` up to the next character that is no digit ("blocksize=4096, offset=512").
std::optional<uint64_t> number_after(std::string_view line, std::string_view key) {
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + key.size());
    size_t end = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    return lumivor::parse_decimal(rest.substr(0, end), false);
}

// The places of the card that failed reads fell in, in sectors from the card's start: reads that overlap
// or meet are one place. A card whose reads fail all over keeps no more than kMaxPlaces of them: a read
// apart from every place kept then joins the one before it.
class FailedPlaces {
public:
    void add(uint64_t begin, uint64_t end) {
        auto after = places_.upper_bound(end);
        auto first = after;
        while (first != places_.begin() && std::prev(first)->second >= begin) {
            --first;
            begin = std::min(begin, first->first);
            end = std::max(end, first->second);
        }
        if (first == after && places_.size() >= kMaxPlaces) {
            if (first != places_.begin()) {
                --first;
                begin = first->first;
            } else {
                end = after++->second;
            }
        }
        places_.erase(first, after);
        places_.emplace(begin, end);
    }
    uint64_t count() const { return places_.size(); }
    // Where the last place begins and ends.
    std::optional<std::pair<uint64_t, uint64_t>> last() const {
        if (places_.empty()) return std::nullopt;
        return *places_.rbegin();
    }

private:
    static constexpr size_t kMaxPlaces = 100000;
    std::map<uint64_t, uint64_t> places_;  // begin, end
};

// How many sectors a failed read of the log's was of: "file_pread(3,904,buffer,..." (904), 1 where the line
// does not say.
uint64_t sectors_read(std::string_view call) {
    const size_t comma = call.find(',');
    if (comma == std::string_view::npos) return 1;
    return std::max<uint64_t>(number_after(call.substr(comma), ",").value_or(1), 1);
}

}  // namespace

lumivor::Result<std::optional<ReadErrors>> read_errors_in_log(const fs::path& log, std::optional<uint64_t> card_bytes) {
    static constexpr std::string_view kMark = " read err";
    platform::Fd file;
    const std::error_code ec(platform::open_file_no_link(log.string(), kMaxLogBytes, file), std::generic_category());
    if (ec == std::errc::no_such_file_or_directory) return std::optional<ReadErrors>();
    if (ec) return lumivor::fail(fmt::format("读不到 {}：{}", log.string(), lumivor::file_error_text(ec)));
    ReadErrors found;
    FailedPlaces places;
    std::optional<Extent> searched;
    std::optional<uint64_t> start_by_file;  // where a carved file's line puts the partition's start
    std::optional<Geometry> geometry;
    std::optional<DiskLine> disk;
    std::optional<uint64_t> grid_from;  // the byte on the card the offset pass laid the grid from
    bool names_partition = false;       // the line after "Analyse" names the partition searched
    bool whole_card = false;            // ... and it is the whole card, as PhotoRec stands it in for none
    bool table_defaulted = false;       // PhotoRec could not tell the card's table type
    bool searching = false;             // within a carving pass
    platform::LineReader lines(std::move(file), kMaxLogLine, kMaxLogBytes);
    while (const auto line = lines.next()) {
        if (names_partition && !searched) {
            searched = searched_partition(*line, geometry);
            whole_card = line->ends_with("[Whole disk]");
        }
        if (line->starts_with("Partition table type defaults to ")) table_defaulted = true;
        names_partition = *line == "Analyse";
        // PhotoRec checks the card's end and reads its tables before it searches, and reads the card's
        // start again looking for the block size: where those reads fail says nothing of how far the
        // search got. Only a carving pass searches; its next "Pass" line is its end ("Pass 1 +4 files").
        if (line->starts_with("Pass ")) {
            const bool carving = line->find(" STATUS_EXT2") != std::string_view::npos;
            found.pass_ended = searching && !carving;
            searching = carving;
            if (searching) found.block_size = number_after(*line, "(blocksize=").value_or(0);
            continue;
        }
        if (line->starts_with("blocksize=")) grid_from = number_after(*line, ", offset=");
        if (!geometry) geometry = geometry_in(*line);
        if (!disk) disk = disk_line(*line);
        const size_t at = line->find(kMark);
        if (at == std::string_view::npos) {
            if (!start_by_file) start_by_file = partition_start_in(*line);
            continue;
        }
        if (!searching) continue;
        static constexpr std::string_view kBuffer = "buffer,";
        const size_t b = line->rfind(kBuffer, at);
        const auto sector = b == std::string_view::npos ? std::nullopt : number_after(line->substr(b, at - b), kBuffer);
        if (!sector) {
            ++found.count;
            continue;
        }
        // A read past the end of what was searched (of the card where the partition is not named), or of
        // the card itself, is no read of the card: nothing stopped there. PhotoRec names both before it
        // searches.
        const uint64_t first = *sector, sector_size = disk ? disk->sector_size : 512;
        uint64_t end = searched ? searched->start + searched->sectors : disk ? disk->sectors : 0;
        if (card_bytes) end = std::min(end == 0 ? UINT64_MAX : end, *card_bytes / sector_size);
        if (end != 0 && first >= end) continue;
        ++found.count;
        places.add(first, first + std::min(sectors_read(line->substr(0, b)), UINT64_MAX - first));
    }
    if (int err = lines.error())
        return lumivor::fail(fmt::format("读不到 {}：{}", log.string(), lumivor::file_error_text({err, std::generic_category()})));
    const std::optional<uint64_t> start = searched ? std::optional(searched->start) : start_by_file;
    found.table_unread = table_defaulted || whole_card;
    found.searched_sectors = searched ? searched->sectors : disk ? disk->sectors : 0;
    found.places = places.count();
    const auto last = places.last();
    if (!last) return std::optional<ReadErrors>(found);
    // On a card with a partition table the failed read, counted from the card's start, would lie past
    // where reading stopped by the partition's offset: a card cut off halfway through its partition
    // would read as stopped at its end. A failed read before the partition is one before any searching.
    const uint64_t from = start.value_or(0);
    uint64_t at = last->first > from ? last->first : from;
    // PhotoRec looks for a file only on its block grid, and a resume goes on from the sector it is given
    // on: a point between two blocks would lay a grid beside every file. The grid runs from the byte the
    // offset pass found, else from the partition's start.
    const uint64_t sector_size = disk ? disk->sector_size : 512;
    const uint64_t block = found.block_size;
    if (block > sector_size && block % sector_size == 0) {
        const uint64_t per_block = block / sector_size;
        const uint64_t anchor = grid_from ? *grid_from % block / sector_size : from % per_block;
        const uint64_t first_on_grid = from + (anchor + per_block - from % per_block) % per_block;
        at = at < first_on_grid ? from : first_on_grid + (at - first_on_grid) / per_block * per_block;
    }
    found.last_place = at - from;
    found.last_place_end = last->second > from ? last->second - from : 0;
    return std::optional<ReadErrors>(found);
}

std::optional<uint64_t> reading_failed_at(const ReadErrors& errors, uint64_t reached, uint64_t total, bool card_gone) {
    if (!errors.last_place) return std::nullopt;
    // PhotoRec's last reads of a pass stop short of its end by less than a read, and its progress line
    // may show a position a read past its last failed one.
    constexpr uint64_t kReadAhead = 4096;
    const uint64_t furthest = errors.pass_ended ? std::max({reached, total, errors.searched_sectors}) : reached;
    if (!card_gone && furthest > errors.last_place_end + kReadAhead) return std::nullopt;
    return errors.last_place;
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
    if (sums)
        for (const std::string_view failed : {"Cannot create file", "Cannot write to file", "Cannot write file"})
            sums->write_failed = sums->write_failed || tail->find(failed) != std::string::npos;
    return sums;
}

bool card_went_away(const RunEnding& e) {
    return e.device_bytes_before != 0 && e.device_bytes_after != e.device_bytes_before;
}

namespace {

std::optional<uint64_t> failed_for_good_at(const RunEnding& e) {
    return e.read_errors ? reading_failed_at(*e.read_errors, e.sector, e.total_sectors, card_went_away(e)) : std::nullopt;
}

}  // namespace

uint64_t reading_stopped_at(const RunEnding& e) {
    if (const auto failed = failed_for_good_at(e)) return *failed;
    if (card_went_away(e) && e.read_while_in) return std::min(e.sector, *e.read_while_in);
    return e.sector;
}

uint64_t places_read_past(const RunEnding& e) {
    if (!e.read_errors) return 0;
    return e.read_errors->places - (failed_for_good_at(e) ? 1 : 0);
}

std::optional<std::string> cut_short_reason(const RunEnding& e) {
    const uint64_t stopped = reading_stopped_at(e);
    const std::string at = lumivor::fixed_decimal(progress_percent(stopped, e.total_sectors), 1);
    // A card that went away or failed is why PhotoRec stopped, whatever screen it was left on. Where no
    // position was ever read, what was found before is the only place to name.
    std::string from = fmt::format("从扫到 {}% 处起", at);
    const std::optional<uint64_t> failed = failed_for_good_at(e);
    if (failed)
        from = e.total_sectors > 0 ? fmt::format("从第 {} 扇区（约 {}% 处）起", stopped, at)
                                   : fmt::format("从第 {} 扇区起", stopped);
    else if (e.total_sectors == 0 && e.files_found > 0)
        from = fmt::format("在已找到的 {} 个文件之后", e.files_found);
    if (card_went_away(e) && !e.device_bytes_after)
        return fmt::format("扫描中读不到卡了（卡被拔出或不再响应），{}没有读到，那之后的照片没有找", from);
    if (card_went_away(e))
        return fmt::format("扫描中卡的容量从 {} 字节变成了 {} 字节（卡被拔出或不再响应），{}没有读到，那之后的照片没有找",
                           e.device_bytes_before, *e.device_bytes_after, from);
    // Only a card that went away outweighs a stop asked for: her window asks for one when it sees the
    // card go, and a stop for low space may have come meanwhile.
    if (e.canceled) return std::nullopt;
    if (failed)
        return fmt::format("读卡出错 {} 次，{}读不出来（卡被拔出、不再响应或有坏块），那之后的照片可能没有找全",
                           e.read_errors->count, from);
    if (e.stall) return fmt::format("PhotoRec 扫到 {}% 时{}，已结束它", at, *e.stall);
    if (e.gave_up)
        return fmt::format("PhotoRec 扫到 {}% 时自己停止了搜索（多半是会话目录所在的磁盘满了或不能写），没有扫完整张卡", at);
    if (e.failed_exit) return fmt::format("PhotoRec 扫到 {}% 时异常退出（exit={}）", at, some(e.exit_code));
    return std::nullopt;
}

// ---- PhotoRec's log for root ------------------------------------------------------------------------------

LogRelay::~LogRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

int LogRelay::start(int into, uint64_t bound) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    read_.reset(ends[0]);
    write_.reset(ends[1]);
    thread_ = std::thread([this, into, bound] {
        char buf[65536];
        uint64_t kept = 0;
        while (!stop_) {
            pollfd p{read_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(read_.get(), buf, sizeof buf);
            if (n <= 0) break;
            // Once cut, nothing more: a copy with a hole would read as a whole one.
            if (cut_ || kept + uint64_t(n) > bound || platform::write_fully(into, buf, size_t(n)) != 0)
                cut_ = true;
            else
                kept += uint64_t(n);
        }
        ended_ = true;
    });
    return 0;
}

bool LogRelay::finish(std::chrono::milliseconds timeout) {
    // Its own end let go of, should the run have ended before PhotoRec got it.
    let_go_of_write_end();
    if (!thread_.joinable()) return true;
    const auto until = ScanClock::now() + timeout;
    while (!ended_ && ScanClock::now() < until) std::this_thread::sleep_for(10ms);
    return ended_;
}

// ---- The run -----------------------------------------------------------------------------------------------

lumivor::Result<std::unique_ptr<RunFolderHold>> RunFolderHold::open(platform::Fd run_folder) {
    std::unique_ptr<RunFolderHold> hold(new RunFolderHold());
    hold->run_ = std::move(run_folder);
    if (int err = platform::open_folder_beneath(hold->run_.get(), "engine", true, hold->engine_))
        return lumivor::fail("创建 engine 目录失败: " + lumivor::error_text(err));
    return hold;
}

lumivor::Result<std::monostate> RunFolderHold::fresh_work_folder(const std::optional<std::string>& break_point) {
    auto failed = [](int err) { return lumivor::fail("准备 PhotoRec 的工作目录失败: " + lumivor::error_text(err)); };
    work_.reset();
    if (int err = platform::remove_folder_beneath(engine_.get(), kPhotoRecWorkFolder)) return failed(err);
    if (int err = platform::open_folder_beneath(engine_.get(), kPhotoRecWorkFolder, true, work_)) return failed(err);
    if (break_point) {
        platform::Fd file(::openat(work_.get(), "photorec.ses", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) return failed(errno);
        if (int err = platform::write_fully(file.get(), *break_point)) return failed(err);
    }
    return std::monostate{};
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
    // `card`: the card held open since before PhotoRec started, whose size tells what it still holds
    // (none: not watched).
    RunWatch(const ScanOptions& opts, const fs::path& run_folder, const std::vector<std::string>& excluded,
             platform::ChildProcess& proc, ScanShared& shared, ScanClock::time_point t0, const DeviceHandle* card)
        : opts_(opts), run_folder_(run_folder), log_path_(shared.log_path),
          excluded_(excluded), proc_(proc), shared_(shared), t0_(t0), next_end_check_(t0),
          card_(card ? card->fd.get() : -1), card_sector_size_(card ? std::max<uint64_t>(card->sector_size, 1) : 512) {}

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
            note_read_while_in();
            if (ended_by_progress(now)) return std::monostate{};
            // A cancel file that exists decides, even when a timer or Ctrl+C asked for a stop in this round.
            if (auto req = cancel.poll()) {
                out_line("\n  [取消] 收到 GUI 取消请求（" + req->reason + "）\n");
                stop(req->grace);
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
    // The progress taken before the card is looked at: a position shown while the card still held it
    // was read from it. A card that shrank still holds what lies before its new end; one pulled holds
    // nothing. Once a position past what the card holds is shown, nothing more counts.
    void note_read_while_in() {
        if (card_ < 0 || !ending.device_bytes_before) return;
        const auto p = snapshot(shared_.progress);
        const uint64_t holds = platform::device_length(card_);
        // The pass before the carving one only looks for the block size: it searches nothing.
        const uint64_t at = p.pass >= 1 ? p.sector : 0;
        if (holds != ending.device_bytes_before && at >= holds / card_sector_size_) {
            card_ = -1;
            return;
        }
        ending.read_while_in = at;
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
        if (stall.no_room)
            what = "因为会话目录所在的磁盘满了（找到的文件存不下了），停在让人另选保存位置的界面";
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
    int card_;
    uint64_t card_sector_size_;
};

// PhotoRec started with the threads that follow it. From the start on, every way out ends it: it is
// never left to carve unobserved.
struct Launched {
    platform::ChildProcess proc;
    std::shared_ptr<ScanShared> shared;
};

// The confinement root's PhotoRec runs in: her user id with a group of the run's own, the run folder and
// its working folder, its log into root's copy, and the card by a node of its own (an image, for root
// itself, as it is). All of it stays in `lent` for as long as it may be used.
lumivor::Result<platform::Confinement> confinement_for(const std::string& device, const RunFolderHold& hold,
                                                       LentCard& lent) {
    platform::Confinement c;
    c.folder = hold.run_folder();
    c.work_folder = hold.work_folder();
    uid_t reader = 0;
    if (const auto user = platform::invoking_user(); user && user->uid != 0) {
        if (int err = lent.group.claim(platform::groups_of(*user)))
            return lumivor::fail("无法为 PhotoRec 准备它自己的用户组（" + lumivor::error_text(err) + "），扫描没有开始");
        c.ids = platform::ConfinedIds{user->uid, lent.group.gid(), platform::groups_of(*user)};
        // Should this engine be killed, its helper settles the run in its stead.
        lent.group.tell_helper(hold.run_folder());
        reader = user->uid;
    }
    int err = lent.log.make(reader);
    if (err == 0) err = lent.relay.start(lent.log.fd(), lent.log.bound());
    if (err != 0) return lumivor::fail("无法为 PhotoRec 准备日志（" + lumivor::error_text(err) + "），扫描没有开始");
    c.passed = {lent.relay.write_end()};
    c.disk = device;
    struct stat st {};
    c.disk_is_block_device = ::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    if (!c.disk_is_block_device) return c;
    DeviceHandle card;
    std::optional<CardRefusal> refused;
    if ((err = open_device(device, card, &refused)) != 0)
        return lumivor::fail(refused ? refused->text : "打不开这张卡（" + lumivor::error_text(err) + "），扫描没有开始");
    lent.held = std::move(card.fd);
    if ((err = lent.node.make(lent.held.get(), c.ids.uid, c.ids.gid)) != 0)
        return lumivor::fail("无法为 PhotoRec 准备这张卡（" + lumivor::error_text(err) + "），扫描没有开始");
    c.disk = lent.node.path();
    return c;
}

lumivor::Result<Launched> launch_photorec(const ScanOptions& opts, const fs::path& run_folder, const RunFolderHold& hold,
                                          const std::string& command, const std::vector<std::string>& excluded,
                                          ScanClock::time_point t0, LentCard& lent) {
    // Root's PhotoRec parses the card's content: it runs confined, as her, or not at all.
    const std::string device = absolute_text(platform::native_device_path(opts.device));
    std::optional<platform::Confinement> confined;
    if (platform::is_elevated()) {
        auto made = confinement_for(device, hold, lent);
        if (!made) return lumivor::fail(made.error());
        confined = std::move(*made);
    }
    auto started = start_photorec(absolute_text(opts.photorec), hold.work_folder(), device, command, confined);
    lent.relay.let_go_of_write_end();
    if (!started) return lumivor::fail(started.error());
    Launched l{std::move(*started), nullptr};
    auto shared = make_scan_shared(run_folder, excluded, t0, opts.fallback_after, opts.simulate_parse_fail);
    if (!shared) {
        end_process(l.proc);
        return lumivor::fail(shared.error());
    }
    l.shared = *shared;
    l.shared->first_pass = first_pass_of(command);
    if (confined) l.shared->log_path = lent.log.path();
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

// What root's PhotoRec leaves, taken over once it has ended, on every way out of the run: all its log
// in root's copy, her session given a copy of that for the record, and what it made there hers for good
// (her group, no set-id bit), all done as her.
class ConfinedRunEnd {
public:
    ConfinedRunEnd(const RunFolderHold& hold, LentCard& lent) : hold_(hold), lent_(lent) {}
    ~ConfinedRunEnd() { take_over(); }
    ConfinedRunEnd(const ConfinedRunEnd&) = delete;
    ConfinedRunEnd& operator=(const ConfinedRunEnd&) = delete;

    void launched() { launched_ = true; }

    // Once PhotoRec has ended (at the latest when the run is left); only the first call acts. Whether
    // root's copy holds all PhotoRec logged.
    bool take_over() {
        if (!done_) {
            done_ = true;
            whole_log_ = settle();
        }
        return whole_log_;
    }

private:
    bool settle() {
        if (const auto user = platform::invoking_user(); user && lent_.group.gid() != 0) {
            const platform::SettledGroup settled =
                platform::settle_group_beneath(hold_.run_folder(), lent_.group.gid(), user->gid);
            if (settled.error != 0)
                err_line(fmt::format("  [引擎] 没能把 PhotoRec 写下的文件全部交还给你，{} 项没有交还：{}", settled.left,
                                     lumivor::error_text(settled.error)));
        }
        // A PhotoRec that never started logged nothing: her session gets no log that says otherwise.
        if (lent_.log.path().empty() || !launched_) return true;
        bool whole = lent_.relay.finish(kDrain);
        if (!whole) err_line("  [引擎] PhotoRec 的日志没有收全");
        if (lent_.relay.cut()) {
            whole = false;
            err_line(fmt::format("  [警告] PhotoRec 的日志超过了这次扫描能留的 {} MiB，超出的部分没有留下，"
                                 "无法从日志确认整张卡都读到了",
                                 lent_.log.bound() >> 20));
        }
        platform::Fd from, to;
        int err = platform::open_file_no_link(lent_.log.path(), kMaxLogBytes, from);
        if (err == 0) err = platform::create_fresh_file(platform::held_path(hold_.engine_folder()) + "/photorec.log", to);
        char buf[65536];
        ssize_t n = 0;
        while (err == 0 && (n = ::read(from.get(), buf, sizeof buf)) > 0)
            err = platform::write_fully(to.get(), buf, size_t(n));
        if (err == 0 && n < 0) err = errno;
        if (err != 0) err_line("  [引擎] 没能把 PhotoRec 的日志存进会话：" + lumivor::error_text(err));
        return whole;
    }

    const RunFolderHold& hold_;
    LentCard& lent_;
    bool launched_ = false;
    bool done_ = false;
    bool whole_log_ = true;
};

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
    for (const auto& line : shared.stderr_snapshot()) err_line("  [引擎错误] " + shown_name(line));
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
    // The pass before the carving one only looks for the block size: it searches nothing.
    ending.sector = run.pass >= 1 ? run.sector : 0;
    ending.canceled = run.canceled;
    ending.exit_code = run.exit_code;
    ending.total_sectors = run.total_sectors;
    ending.files_found = run.files_found;
    // The log is PhotoRec's own, written where nobody else could meanwhile; one it could not finish
    // says nothing of failed reads. Nothing past the card root opened is a place of it.
    const auto card_bytes = ending.device_bytes_before ? std::optional(ending.device_bytes_before) : std::nullopt;
    if (auto errors = read_errors_in_log(run.log_path, card_bytes)) ending.read_errors = *errors;
    // Seen when it could not write a carved file or its own folders: it stops the search there.
    if (const auto tail = read_log_tail(run.log_path))
        ending.gave_up = tail->find("PhotoRec has been stopped") != std::string::npos;
    ending.device_bytes_after = device_bytes(device);
    w.run.cut_short = cut_short_reason(ending);
    w.run.card_gone = card_went_away(ending);
    // A stop asked for while the card went away stopped nothing the card had not stopped already.
    if (w.run.cut_short) w.run.canceled = false;
    // The report's stop point is the one the message names, also when the last progress record came
    // before the card stopped answering (or there was none yet).
    w.run.sector = reading_stopped_at(ending);
    w.run.unreadable_places = places_read_past(ending);
}

}  // namespace

lumivor::Result<PhotoRecRun> run_photorec(const ScanOptions& opts, const fs::path& run_folder, const RunFolderHold& hold,
                                          const std::string& command, std::optional<ResumedFrom> resumed, CancelWatch& cancel,
                                          LentCard& lent) {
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
            LivePreviewSettings{here, 256, 80, std::max<uint32_t>(opts.live_rate, 1), resumed.has_value(), run_folder});

    std::vector<std::string> excluded;
    if (!resumed)
        for (const auto& d : carving_dirs(here)) excluded.push_back(d.path().filename().string());

    // The card held open for the run: its size, looked at round by round, tells whether it is still in.
    // Only read from, as every open of the card.
    const auto card = open_device_read(opts.device);
    const uint64_t device_bytes_before = card ? card->length : 0;
    // Lines put into the log between its removal above and PhotoRec's start are no carving of this run.
    const uint64_t log_from = platform::entry_info((here / "engine" / "photorec.log").string()).size;
    const auto t0 = ScanClock::now();
    ConfinedRunEnd confined_end(hold, lent);
    auto launched = launch_photorec(opts, here, hold, command, excluded, t0, lent);
    if (!launched) return lumivor::fail(launched.error());
    confined_end.launched();
    platform::ChildProcess& proc = launched->proc;
    const std::shared_ptr<ScanShared>& shared = launched->shared;
    // The next resume reads where the search had got to, and out of how many sectors, from this file: a
    // run stopped before PhotoRec's first progress line must still say it.
    const bool resumed_at_point = resumed && resumed->position > 0 && resumed->total_sectors > 0;
    if (resumed_at_point && shared->progress_file)
        shared->progress_file->write_record(screen_record(0, progress_percent(resumed->position, resumed->total_sectors),
                                                          resumed->position, resumed->total_sectors, 0));

    RunWatch w(opts, here, excluded, proc, *shared, t0, card ? &*card : nullptr);
    w.run.log_path = shared->log_path;
    w.ending.device_bytes_before = device_bytes_before;
    if (auto watched = w.watch(cancel); !watched) return lumivor::fail(watched.error());

    PhotoRecRun& run = w.run;
    // Root's copy is new for the run.
    run.log_from = lent.log.path().empty() ? log_from : 0;
    const bool whole_log = confined_end.take_over();
    shared->running = false;
    run.elapsed_sec = std::chrono::duration<double>(ScanClock::now() - t0).count();
    take_last_records(*shared, run);
    run.leftover = count_photorec_processes(opts.photorec, proc.pid());
    if (auto newest = newest_recovered_dir(here)) run.newest_recovered = run_folder / newest->filename();
    live.reset();

    judge_own_exit(*shared, w);
    if (w.never_started) return lumivor::fail(*w.never_started);
    judge_completeness(opts.device, w);
    // PhotoRec showed no position: the search got as far as where it went on from.
    if (resumed_at_point && run.total_sectors == 0) {
        run.sector = std::max(run.sector, resumed->position);
        run.total_sectors = resumed->total_sectors;
    }
    // What the log would have said of failed reads or a search given up may be what was cut off.
    if (!whole_log && !run.cut_short && !run.canceled)
        run.cut_short = "PhotoRec 的日志没有完整留下，无法确认整张卡都读到了，照片可能没有找全";
    // PhotoRec that could not write what it found (no room left, a folder it cannot create) still
    // ends "normally"; a scan that saved nothing of what it found for that is a failure, never "0
    // files". A file it was still writing when it was stopped is no failed write: the stop stands, with
    // its break point. What it could not read of a card that went away is no file it failed to write
    // either: the scan was cut short.
    if (const auto sums = saved_of_found_in_log(run.log_path);
        !card_went_away(w.ending) && sums && sums->write_failed && sums->found > 0 && sums->saved == 0)
        return lumivor::fail(fmt::format("PhotoRec 找到了 {} 个文件，却一个也没能写进 {}（磁盘满了或不能写），这次扫描没有结果",
                                         sums->found, run_folder.string()));
    return run;
}

}  // namespace salvor
