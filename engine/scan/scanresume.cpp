#include "engine/scan/scanresume.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/errortext.h"
#include "base/exitcodes.h"
#include "base/utf8.h"
#include "engine/base/console.h"
#include "engine/base/jsonfile.h"
#include "engine/base/jsonutil.h"
#include "engine/card/index.h"
#include "engine/card/session.h"
#include "engine/scan/blocksize.h"
#include "engine/scan/scanrun.h"
#include "platform/files.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

// photorec.ses lists the free space after its two head lines and can be large on a big card; only
// the second line is used, so only the start of the file is read, and of photorec.log only the start
// too, which says whether the offset pass ran.
constexpr size_t kSesPrefix = 1 << 20;
constexpr size_t kLogPrefix = 1 << 20;
// What the resume reads of the earlier run, each file capped as fits its kind: progress.jsonl gains a
// record of some 120 bytes twice a second, a carving folder's report.xml lists its 500 files, and
// scan-report.json lists every product of the session.
constexpr uint64_t kMaxProgressBytes = 256ull << 20;
constexpr uint64_t kMaxReportXmlBytes = 64ull << 20;
constexpr uint64_t kMaxScanReportBytes = 1024ull << 20;
constexpr size_t kMaxRecordLine = 64 * 1024;

std::string unreadable_file(const fs::path& path, std::error_code ec) {
    return fmt::format("读不到 {}：{}", path.string(), lumivor::file_error_text(ec));
}

// A screen record of progress.jsonl: where the screen said PhotoRec was, out of how many sectors, and how
// many files it had found.
struct ScreenRecord {
    uint64_t sector = 0;
    uint64_t files_found = 0;
    uint64_t total_sectors = 0;
};

// The screen record a line of progress.jsonl holds, if it is one; the error is why the line is not a
// record of ours.
lumivor::Result<std::optional<ScreenRecord>> screen_record_of(JsonMembers& record) {
    const auto mode = record.text("mode");
    const auto sector = record.number("sector");
    const auto files = record.number("files_found");
    const auto total = record.number("total_sectors");
    if (!record.fault().empty()) return lumivor::fail(record.fault());
    if (mode != "screen" || !sector) return std::optional<ScreenRecord>();
    return std::optional<ScreenRecord>(ScreenRecord{*sector, files.value_or(0), total.value_or(0)});
}

}  // namespace

namespace {

// The pass the engine's carving runs save themselves in: it never asks PhotoRec for its ext2 mode or its
// brute-force passes, and a break point in one of those was not written by a run of the engine's.
constexpr std::string_view kCarvingStatus[] = {"ext2_off"};

template <size_t N>
bool one_of(std::string_view word, const std::string_view (&words)[N]) {
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// The settings of the earlier run that a resume must keep to reach the same sectors (the partition and
// the block size), in the words the engine gives PhotoRec itself, followed by "search". The file is the
// user's: any other word in it (file types, options, menus) is not handed to a PhotoRec run as root.
// `block_instead`: the block size to name in place of the file's (0: none).
std::string carving_settings(std::string_view head, std::optional<uint64_t> block_instead = std::nullopt) {
    std::vector<std::string_view> words;
    for (std::string_view rest = head;;) {
        const size_t comma = rest.find(',');
        words.push_back(lumivor::trim_ascii(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    std::vector<std::string> kept;
    size_t i = 0;
    auto partition_number = [&] {
        if (i < words.size())
            if (auto n = lumivor::parse_decimal(words[i], false, UINT32_MAX)) {
                kept.push_back(std::to_string(*n));
                ++i;
            }
    };
    if (is_table_word(words[0])) {
        kept.emplace_back(words[i++]);
        partition_number();
    } else {
        partition_number();
    }
    if (block_instead && *block_instead != 0) kept.push_back(fmt::format("blocksize,{}", *block_instead));
    for (; !block_instead && i + 1 < words.size(); ++i) {
        if (words[i] != "blocksize") continue;
        const auto bytes = lumivor::parse_decimal(words[i + 1], false);
        if (const auto size = bytes ? plausible_block_size(*bytes) : std::nullopt) {
            kept.push_back(fmt::format("blocksize,{}", *size));
            break;
        }
    }
    kept.emplace_back("search");
    return fmt::format("{}", fmt::join(kept, ","));
}

// Where the earlier run got to, but never past the first sector of a file it may have left cut off: its
// copy of that file is not whole, and PhotoRec finds a file only at its first sector.
ResumePlan plan_at(const std::string& settings, std::string_view status, uint64_t reached,
                   std::optional<uint64_t> whole_from) {
    const uint64_t position = std::min(reached, whole_from.value_or(reached));
    if (position == 0) return ResumePlan{settings, true};
    ResumePlan plan{fmt::format("{},status={},{}", settings, status, position), false};
    plan.position = position;
    return plan;
}

}  // namespace

namespace {

// Why a break-point file is no break point of the run `run` tells of; empty when nothing says so.
std::string break_point_doubt(const std::string& settings, uint64_t file_position, const RunBounds& run) {
    const auto named = command_block_size(settings);
    if (run.block_size != 0 && named && *named != run.block_size)
        return fmt::format("断点文件里的块大小（{} 字节）和上次扫描用的（{} 字节）不一样", *named, run.block_size);
    if (run.card_sectors && file_position > *run.card_sectors)
        return fmt::format("断点文件里记的位置（第 {} 扇区）超出了这张卡（一共只有 {} 扇区）", file_position,
                           *run.card_sectors);
    return {};
}

}  // namespace

lumivor::Result<ResumePlan> rebuild_resume_command(std::string_view second_line, std::optional<uint64_t> screen_position,
                                                   std::optional<uint64_t> whole_from, const RunBounds& run) {
    std::string_view line = lumivor::trim_ascii(second_line);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return lumivor::fail("断点文件格式不认识，只能从头扫");
    std::string_view params = lumivor::trim_ascii(line.substr(space + 1));
    if (params.empty()) return lumivor::fail("断点文件里没有扫描参数，只能从头扫");

    static constexpr std::string_view kStatus = ",status=";
    size_t at = params.find(kStatus);
    const std::string settings = carving_settings(params.substr(0, at));
    std::string status = "ext2_off";
    uint64_t file_position = 0;
    bool offset_pass = false;
    if (at != std::string_view::npos) {
        std::string_view after = params.substr(at + kStatus.size());
        size_t comma = after.find(',');
        std::string_view value = after.substr(0, comma);
        offset_pass = value == "find_offset";
        if (!offset_pass && !one_of(value, kCarvingStatus)) return lumivor::fail("断点文件格式不认识，只能从头扫");
        status = offset_pass ? "ext2_off" : std::string(value);
        if (comma != std::string_view::npos && !offset_pass) {
            std::string_view field = after.substr(comma + 1);
            field = lumivor::trim_ascii(field.substr(0, field.find(',')));
            file_position = lumivor::parse_decimal(field, true).value_or(0);
        }
    }
    // A file that is no break point of this run is not taken at all: its position and block size would
    // search another grid, or nothing, and the run would end as if it had read the card.
    if (const std::string doubt = break_point_doubt(settings, file_position, run); !doubt.empty()) {
        const std::string own = carving_settings(params.substr(0, at), run.block_size);
        const uint64_t position = screen_position.value_or(0);
        ResumePlan plan = position == 0 ? ResumePlan{own, true} : plan_at(own, "ext2_off", position, whole_from);
        plan.distrusted = doubt + (plan.from_start ? "，没有用它：这次从头开始扫"
                                                   : "，没有用它：这次从上次扫描进度记下的位置接着扫");
        return plan;
    }
    // PhotoRec writes its file when it starts, still measuring the block offset, and then only every few
    // minutes: that file says nothing of where carving got to. Only the carving pass's own progress
    // does; without it, searching again from the start loses nothing.
    if (offset_pass) {
        if (!screen_position || *screen_position == 0) return ResumePlan{settings, true};
        return plan_at(settings, "ext2_off", *screen_position, whole_from);
    }
    uint64_t position = std::max(file_position, screen_position.value_or(0));
    if (position == 0) return lumivor::fail("上次没记录到断点位置（扫描可能刚开始），只能从头扫");
    return plan_at(settings, status, position, whole_from);
}

namespace {

// Walks the screen records in file order.
class PositionWalk {
public:
    void record(const ScreenRecord& r) {
        if (last_ && r.sector < *last_) restarted_ = true;
        // Only the carving pass finds files: the offset pass counts headers, and its records say none.
        if (r.files_found > 0) restarted_ = true;
        last_ = r.sector;
        total_ = r.total_sectors;
        last_after_restart_ = restarted_;
    }
    std::optional<uint64_t> result(bool offset_pass_ran) const {
        if (offset_pass_ran && !last_after_restart_) return std::nullopt;
        return last_;
    }
    uint64_t total_sectors() const { return total_; }

private:
    std::optional<uint64_t> last_;
    uint64_t total_ = 0;
    bool restarted_ = false;
    bool last_after_restart_ = false;
};

}  // namespace

lumivor::Result<std::optional<uint64_t>> carving_screen_position(std::string_view text, bool offset_pass_ran) {
    PositionWalk walk;
    uint64_t number = 0;
    for (const JsonLineSource lines = lines_of_text(text); const auto line = lines();) {
        ++number;
        if (lumivor::trim_ascii(*line).empty()) continue;
        auto members = read_json_object(*line, "progress.jsonl", number);
        if (!members) return lumivor::fail(members.error());
        auto record = screen_record_of(*members);
        if (!record) return lumivor::fail(record.error());
        if (*record) walk.record(**record);
    }
    return walk.result(offset_pass_ran);
}

lumivor::Result<CarvingPosition> carving_screen_position_in(const fs::path& engine_folder) {
    // The offset pass logs itself as "STATUS_FIND_OFFSET" near the start of the log.
    std::string log;
    bool offset_pass_ran = true;
    if (!platform::read_file_head((engine_folder / "photorec.log").string(), kLogPrefix, log))
        offset_pass_ran = log.find("STATUS_FIND_OFFSET") != std::string::npos;
    const fs::path progress = engine_folder / "progress.jsonl";
    if (!platform::entry_info(progress.string()).exists) return CarvingPosition{};
    PositionWalk walk;
    auto read = read_json_lines(
        progress.string(), kMaxProgressBytes, kMaxRecordLine,
        [&](JsonMembers& members) -> std::string {
            auto record = screen_record_of(members);
            if (!record) return record.error();
            if (*record) walk.record(**record);
            return {};
        },
        [&](std::error_code ec) { return unreadable_file(progress, ec); });
    if (!read) return lumivor::fail(read.error());
    return CarvingPosition{walk.result(offset_pass_ran), walk.total_sectors()};
}

namespace {

// The products PhotoRec's report lists, by name: it adds a file once the file is finished, and writes
// the report in pieces, so a run that was ended may not list the last of them.
lumivor::Result<std::unordered_set<std::string>> finished_in_report(const fs::path& report) {
    static constexpr std::string_view kOpen = "<filename>";
    static constexpr std::string_view kClose = "</filename>";
    std::unordered_set<std::string> names;
    platform::Fd file;
    if (int err = platform::open_file_no_link(report.string(), kMaxReportXmlBytes, file))
        return lumivor::fail(unreadable_file(report, {err, std::generic_category()}));
    platform::LineReader lines(std::move(file), kMaxRecordLine, kMaxReportXmlBytes);
    while (const auto l = lines.next()) {
        if (lines.cut()) return lumivor::fail(fmt::format("{} 第 {} 行太长，不是 PhotoRec 写的", report.string(), lines.number()));
        const size_t open = l->find(kOpen);
        if (open == std::string_view::npos) continue;
        std::string_view name = l->substr(open + kOpen.size());
        const size_t close = name.find(kClose);
        if (close == std::string_view::npos) continue;
        name = name.substr(0, close);
        names.emplace(name.substr(name.rfind('/') + 1));
    }
    if (int err = lines.error()) return lumivor::fail(unreadable_file(report, {err, std::generic_category()}));
    return names;
}

}  // namespace

lumivor::Result<std::optional<uint64_t>> whole_file_limit(const fs::path& session_dir, uint64_t reached, bool reading_failed) {
    // Every run of PhotoRec begins a new carving folder with its report; the last run's products are
    // those from the last folder holding one on.
    const std::vector<RecoveredDir> dirs = list_recovered_dirs(session_dir);
    size_t first = 0;
    for (size_t i = dirs.size(); i-- > 0;) {
        if (platform::entry_info((dirs[i].path / "report.xml").string()).regular) {
            first = i;
            break;
        }
    }
    std::unordered_set<std::string> finished;
    std::unordered_set<std::string> run_dirs;
    std::vector<std::string> products;
    for (size_t i = first; i < dirs.size(); ++i) {
        const fs::path report = dirs[i].path / "report.xml";
        if (platform::entry_info(report.string()).exists) {
            auto names = finished_in_report(report);
            if (!names) return lumivor::fail(names.error());
            finished.merge(*names);
        }
        run_dirs.insert(dirs[i].path.filename().string());
        // Only plain files are products: a FIFO or a link under a product's name says nothing of the run.
        std::error_code ec;
        for (fs::directory_iterator it(dirs[i].path, ec), end; !ec && it != end; it.increment(ec))
            if (std::error_code sec; it->symlink_status(sec).type() == fs::file_type::regular)
                products.push_back(it->path().filename().string());
    }
    // Once the results were shown, the products the index stands for are gone from the folders.
    if (platform::entry_info((session_dir / kIndexFileName).string()).exists) {
        auto index = read_index_entries(session_dir, [&](IndexEntry&& e) {
            if (const size_t slash = e.rel.find('/'); slash != std::string::npos && run_dirs.count(e.rel.substr(0, slash)))
                products.push_back(std::move(e.name));
        });
        if (!index) return lumivor::fail(index.error());
    }
    std::optional<uint64_t> limit;
    std::optional<uint64_t> last_before;  // the file being read where the card stopped answering
    for (const std::string& name : products) {
        const auto sector = product_sector_of(name);
        if (!sector) continue;
        if (!finished.count(name)) limit = std::min(limit.value_or(*sector), *sector);
        if (reading_failed && *sector <= reached) last_before = std::max(last_before.value_or(*sector), *sector);
    }
    if (last_before) limit = std::min(limit.value_or(*last_before), *last_before);
    return limit;
}

lumivor::Result<EarlierReport> read_earlier_report(const fs::path& session_dir) {
    const fs::path path = session_dir / "scan-report.json";
    EarlierReport r;
    if (!platform::entry_info(path.string()).exists) return r;
    // The list of every product is read through, an entry at a time, and not kept.
    auto report = read_json_file(
        path.string(), kMaxScanReportBytes, kMaxRecordLine, "files",
        [](JsonMembers&, JsonMembers&) { return std::string(); },
        [&](std::error_code ec) { return unreadable_file(path, ec); });
    if (!report) return lumivor::fail(report.error());
    const auto total = report->real("total_elapsed_sec");
    const auto elapsed = report->real("elapsed_sec");
    r.cut_short = report->flag("cut_short").value_or(false);
    r.stop_sector = report->number("stop_sector");
    if (!report->fault().empty()) return lumivor::fail(report->fault());
    // A negative time would carry into the new report's total; it counts as unknown.
    for (const auto& seconds : {total, elapsed})
        if (seconds && *seconds >= 0) {
            r.elapsed_sec = *seconds;
            break;
        }
    return r;
}

lumivor::Result<ResumePlan> plan_resume(const fs::path& session_dir, std::optional<uint64_t> card_bytes) {
    const fs::path engine = session_dir / "engine";
    // PhotoRec keeps its break point in its working folder; sessions of the engine before it have it in
    // the engine folder itself. Either is hers and read the same way.
    fs::path ses = engine / kPhotoRecWorkFolder / "photorec.ses";
    if (!platform::entry_info(ses.string()).exists && platform::entry_info((engine / "photorec.ses").string()).exists)
        ses = engine / "photorec.ses";
    const auto earlier = read_earlier_report(session_dir);
    if (!earlier) return lumivor::fail(earlier.error());
    const bool cut_short = earlier->cut_short;
    const auto screen_read = carving_screen_position_in(engine);
    if (!screen_read) return lumivor::fail(screen_read.error());
    const std::optional<uint64_t> screen = screen_read->sector;
    // A card that was pulled or stopped answering lets PhotoRec read on past it, finding nothing and
    // finishing the file it was reading with what it could not read: nothing after where reading failed
    // for good counts as searched, and the file being read there is carved again. A place it read on
    // past is no such point.
    const auto errors = read_errors_in_log(engine / "photorec.log", card_bytes);
    if (!errors) return lumivor::fail(errors.error());
    std::optional<uint64_t> failed_at;
    // A scan cut short goes on from where its report told her reading stopped, as the scan judged it then
    // (reading_stopped_at); a report without that point, from where its last failed reads began: PhotoRec
    // reads on over a card gone, and its progress then tells nothing.
    if (cut_short && earlier->stop_sector)
        failed_at = *earlier->stop_sector;
    else if (*errors)
        failed_at = reading_failed_at(**errors, screen.value_or(0), screen_read->total_sectors, cut_short);
    RunBounds bounds;
    if (card_bytes) bounds.card_sectors = *card_bytes / 512;
    if (*errors) bounds.block_size = (*errors)->block_size;
    auto with_limit = [&](uint64_t reached, auto plan) -> lumivor::Result<ResumePlan> {
        const uint64_t read_to = std::min(reached, failed_at.value_or(reached));
        auto limit = whole_file_limit(session_dir, read_to, cut_short || failed_at);
        if (!limit) return lumivor::fail(limit.error());
        if (failed_at) *limit = std::min(limit->value_or(read_to), read_to);
        lumivor::Result<ResumePlan> made = plan(*limit);
        if (made) {
            made->earlier_elapsed_sec = earlier->elapsed_sec;
            made->total_sectors = screen_read->total_sectors;
        }
        return made;
    };
    std::string text;
    if (const std::error_code ec{platform::read_file_head(ses.string(), kSesPrefix, text), std::generic_category()}) {
        // A card that was pulled or stopped answering ends PhotoRec's pass as if it were done, and its
        // break point goes with it; where reading stopped is known all the same, and where nothing says
        // the search got anywhere it starts over.
        if (ec == std::errc::no_such_file_or_directory && cut_short) {
            // A point counts only in the partition this resume searches: a run that never read her table
            // (the card pulled as PhotoRec started) searched the whole card instead, and its sectors name
            // other places in hers. And only once the carving pass showed where it was: a run whose first
            // reads failed got nowhere.
            const bool table_unread = *errors && (*errors)->table_unread;
            const uint64_t reached = table_unread ? 0 : screen.value_or(0);
            return with_limit(reached, [&](std::optional<uint64_t> whole_from) -> lumivor::Result<ResumePlan> {
                return plan_at("search", "ext2_off", reached, whole_from);
            });
        }
        return lumivor::fail(fmt::format("读不到断点文件 {}（只能从头扫）: {}", ses.string(), lumivor::file_error_text(ec)));
    }
    // Lines split at "\n", one trailing "\r" removed; only the first two matter.
    std::string_view view = text;
    size_t nl1 = view.find('\n');
    std::string_view second;
    if (nl1 != std::string_view::npos) {
        second = view.substr(nl1 + 1);
        second = second.substr(0, second.find('\n'));
        if (second.ends_with('\r')) second.remove_suffix(1);
    }
    if (!lumivor::valid_utf8(view.substr(0, nl1 == std::string_view::npos ? view.size() : nl1)) || !lumivor::valid_utf8(second))
        return lumivor::fail(fmt::format("读不到断点文件 {}（只能从头扫）: {}", ses.string(), "不是有效的 UTF-8 文本"));
    return with_limit(screen.value_or(UINT64_MAX), [&](std::optional<uint64_t> whole_from) {
        return rebuild_resume_command(second, screen, whole_from, bounds);
    });
}

ResumeRefusal resume_refusal(const CardProblem& why, const SessionIdentity& recorded, const DeviceIdentity& now) {
    constexpr std::string_view kPutItBack = "把原来那张卡插回来再继续，或者选「从头重新扫描」。";
    switch (why.fault) {
    case CardFault::NotSame:
        return {lumivor::kExitResumeOtherCard,
                fmt::format("{}，不能续扫：断点属于 {}（{}），当前是 {}（{}）\n{}", kNotScannedCard, recorded.fingerprint,
                            human_size(recorded.device_bytes), now.fingerprint, human_size(now.device_bytes), kPutItBack)};
    case CardFault::Changed:
    case CardFault::Several:
        return {lumivor::kExitResumeOtherCard, fmt::format("{}\n所以不能续扫。\n{}", why.text, kPutItBack)};
    case CardFault::Refused:
    case CardFault::Unreadable:
        return {lumivor::kExitFailed, fmt::format("{}\n所以不能续扫。", why.text)};
    case CardFault::Missing:
        return {lumivor::kExitFailed, fmt::format("无法识别源设备: {}\n所以不能续扫。", why.text)};
    case CardFault::Edited:
        break;
    }
    return {lumivor::kExitFailed, fmt::format("打开会话失败: {}", why.text)};
}

}  // namespace salvor
