#include "engine/scan/scanresume.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "engine/base/jsonutil.h"
#include "engine/card/index.h"
#include "engine/card/session.h"
#include "engine/scan/blocksize.h"
#include "engine/scan/scanrun.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

// photorec.ses lists the free space after its two head lines and can be large on a big card; only
// the second line is used, so only the start of the file is read.
constexpr size_t kSesPrefix = 1 << 20;
constexpr size_t kReportPrefix = 1 << 20;
constexpr size_t kLogPrefix = 1 << 20;
// progress.jsonl is read in pieces; a line longer than this is no record of ours.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxRecordLine = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads at most `limit` bytes from the start of a regular file (links followed). A folder, FIFO or
// device is refused rather than read, so a planted special file can never block the scan.
std::error_code read_prefix(const fs::path& path, size_t limit, std::string& out) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec) return ec;
    if (!fs::is_regular_file(st)) return std::make_error_code(std::errc::invalid_argument);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::make_error_code(std::errc::io_error);
    out.resize(limit);
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return std::make_error_code(std::errc::io_error);
    return {};
}

std::string read_error_text(const std::error_code& ec) {
    if (ec == std::errc::invalid_argument) return "不是普通文件";
    return error_text(ec);
}

// The whole number after `"key":` in a record line of progress.jsonl.
std::optional<uint64_t> record_number(std::string_view line, std::string_view key) {
    size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + key.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    return parse_decimal(rest.substr(0, n), true);
}

// The sector of a screen record, if the line is one.
std::optional<uint64_t> screen_sector_of(std::string_view line) {
    if (line.find("\"mode\":\"screen\"") == std::string_view::npos) return std::nullopt;
    return record_number(line, "\"sector\":");
}

}  // namespace

namespace {

// The partition-table words PhotoRec writes in front of the partition it searched.
constexpr std::string_view kTableWords[] = {"partition_none", "partition_i386", "partition_gpt", "partition_mac",
                                            "partition_sun",  "partition_xbox", "partition_humax"};
// The passes a carving run saves itself in; the brute-force ones follow the first pass.
constexpr std::string_view kCarvingStatus[] = {"ext2_off", "ext2_on", "ext2_off_bf", "ext2_on_bf"};

template <size_t N>
bool one_of(std::string_view word, const std::string_view (&words)[N]) {
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// The settings of the earlier run that a resume must keep to reach the same sectors (the partition and
// the block size), in the words the engine gives PhotoRec itself, followed by "search". The file is the
// user's: any other word in it (file types, options, menus) is not handed to a PhotoRec run as root.
std::string carving_settings(std::string_view head) {
    std::vector<std::string_view> words;
    for (std::string_view rest = head;;) {
        const size_t comma = rest.find(',');
        words.push_back(trim_ascii(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    std::vector<std::string> kept;
    size_t i = 0;
    auto partition_number = [&] {
        if (i < words.size())
            if (auto n = parse_decimal(words[i], false, UINT32_MAX)) {
                kept.push_back(std::to_string(*n));
                ++i;
            }
    };
    if (one_of(words[0], kTableWords)) {
        kept.emplace_back(words[i++]);
        partition_number();
    } else {
        partition_number();
    }
    for (; i + 1 < words.size(); ++i) {
        if (words[i] != "blocksize") continue;
        const auto bytes = parse_decimal(words[i + 1], false);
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
    return ResumePlan{fmt::format("{},status={},{}", settings, status, position), false};
}

}  // namespace

Result<ResumePlan> rebuild_resume_command(std::string_view second_line, std::optional<uint64_t> screen_position,
                                          std::optional<uint64_t> whole_from) {
    std::string_view line = trim_ascii(second_line);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return fail("断点文件格式不认识，只能从头扫");
    std::string_view params = trim_ascii(line.substr(space + 1));
    if (params.empty()) return fail("断点文件里没有扫描参数，只能从头扫");

    static constexpr std::string_view kStatus = ",status=";
    size_t at = params.find(kStatus);
    const std::string settings = carving_settings(params.substr(0, at));
    std::string status = "ext2_off";
    uint64_t file_position = 0;
    if (at != std::string_view::npos) {
        std::string_view after = params.substr(at + kStatus.size());
        size_t comma = after.find(',');
        std::string_view value = after.substr(0, comma);
        if (value == "find_offset") {
            // PhotoRec writes its file when it starts, still measuring the block offset, and then only
            // every few minutes: that file says nothing of where carving got to. Only the carving
            // pass's own progress does; without it, searching again from the start loses nothing.
            if (!screen_position || *screen_position == 0) return ResumePlan{settings, true};
            return plan_at(settings, "ext2_off", *screen_position, whole_from);
        }
        if (!one_of(value, kCarvingStatus)) return fail("断点文件格式不认识，只能从头扫");
        status = std::string(value);
        if (comma != std::string_view::npos) {
            std::string_view field = after.substr(comma + 1);
            field = trim_ascii(field.substr(0, field.find(',')));
            file_position = parse_decimal(field, true).value_or(0);
        }
    }
    uint64_t position = std::max(file_position, screen_position.value_or(0));
    if (position == 0) return fail("上次没记录到断点位置（扫描可能刚开始），只能从头扫");
    return plan_at(settings, status, position, whole_from);
}

namespace {

// Walks the qualifying screen records in file order.
class PositionWalk {
public:
    void line(std::string_view l) {
        auto s = screen_sector_of(l);
        if (!s) return;
        if (last_ && *s < *last_) restarted_ = true;
        // Only the carving pass finds files: the offset pass counts headers, and its records say none.
        if (record_number(l, "\"files_found\":").value_or(0) > 0) restarted_ = true;
        last_ = s;
        last_after_restart_ = restarted_;
    }
    std::optional<uint64_t> result(bool offset_pass_ran) const {
        if (offset_pass_ran && !last_after_restart_) return std::nullopt;
        return last_;
    }

private:
    std::optional<uint64_t> last_;
    bool restarted_ = false;
    bool last_after_restart_ = false;
};

}  // namespace

std::optional<uint64_t> carving_screen_position(std::string_view text, bool offset_pass_ran) {
    PositionWalk walk;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        walk.line(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return walk.result(offset_pass_ran);
}

namespace {

// Hands each line of a regular file to `take`, read in pieces however long the file is; a line longer
// than any record of ours is passed over without being kept. False when the file cannot be read.
template <typename Take>
bool for_each_line(const fs::path& path, Take take) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    std::vector<char> buf(kReadChunk);
    bool overlong = false;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::string_view piece(buf.data(), static_cast<size_t>(in.gcount()));
        while (!piece.empty()) {
            size_t nl = piece.find('\n');
            std::string_view part = piece.substr(0, nl);
            if (!overlong) {
                if (line.size() + part.size() > kMaxRecordLine) {
                    overlong = true;
                    line.clear();
                } else {
                    line.append(part);
                }
            }
            if (nl == std::string_view::npos) break;
            if (!overlong) take(std::string_view(line));
            line.clear();
            overlong = false;
            piece.remove_prefix(nl + 1);
        }
    }
    if (!overlong && !line.empty()) take(std::string_view(line));
    return !in.bad();
}

}  // namespace

std::optional<uint64_t> carving_screen_position_in(const fs::path& engine_folder) {
    // The offset pass logs itself as "STATUS_FIND_OFFSET" near the start of the log.
    std::string log;
    bool offset_pass_ran = true;
    if (!read_prefix(engine_folder / "photorec.log", kLogPrefix, log))
        offset_pass_ran = log.find("STATUS_FIND_OFFSET") != std::string::npos;
    PositionWalk walk;
    if (!for_each_line(engine_folder / "progress.jsonl", [&](std::string_view l) { walk.line(l); }))
        return std::nullopt;
    return walk.result(offset_pass_ran);
}

namespace {

// The products PhotoRec's report lists, by name: it adds a file once the file is finished, and writes
// the report in pieces, so a run that was ended may not list the last of them.
std::unordered_set<std::string> finished_in_report(const fs::path& report) {
    static constexpr std::string_view kOpen = "<filename>";
    static constexpr std::string_view kClose = "</filename>";
    std::unordered_set<std::string> names;
    for_each_line(report, [&](std::string_view l) {
        const size_t open = l.find(kOpen);
        if (open == std::string_view::npos) return;
        std::string_view name = l.substr(open + kOpen.size());
        const size_t close = name.find(kClose);
        if (close == std::string_view::npos) return;
        name = name.substr(0, close);
        names.emplace(name.substr(name.rfind('/') + 1));
    });
    return names;
}

}  // namespace

std::optional<uint64_t> whole_file_limit(const fs::path& session_dir, uint64_t reached, bool reading_failed) {
    // Every run of PhotoRec begins a new carving folder with its report; the last run's products are
    // those from the last folder holding one on.
    const std::vector<RecoveredDir> dirs = list_recovered_dirs(session_dir);
    size_t first = 0;
    for (size_t i = dirs.size(); i-- > 0;) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(dirs[i].path / "report.xml", ec))) {
            first = i;
            break;
        }
    }
    std::unordered_set<std::string> finished;
    std::unordered_set<std::string> run_dirs;
    std::vector<std::string> products;
    for (size_t i = first; i < dirs.size(); ++i) {
        finished.merge(finished_in_report(dirs[i].path / "report.xml"));
        run_dirs.insert(dirs[i].path.filename().string());
        std::error_code ec;
        for (fs::directory_iterator it(dirs[i].path, ec), end; !ec && it != end; it.increment(ec))
            products.push_back(it->path().filename().string());
    }
    // Once the results were shown, the products the index stands for are gone from the folders.
    if (auto index = read_index_json(session_dir))
        for (const IndexEntry& e : index->entries)
            if (const size_t slash = e.rel.find('/'); slash != std::string::npos && run_dirs.count(e.rel.substr(0, slash)))
                products.push_back(e.name);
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

double earlier_elapsed_seconds(std::string_view text) {
    for (std::string_view key : {"\"total_elapsed_sec\": ", "\"elapsed_sec\": "}) {
        size_t at = text.find(key);
        if (at == std::string_view::npos) continue;
        std::string_view rest = text.substr(at + key.size());
        rest = trim_ascii(rest.substr(0, rest.find_first_of(",\n")));
        if (rest.starts_with('+')) rest.remove_prefix(1);
        double v = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        // A value that is not a plain finite number (nan, inf, a negative time) would carry into the
        // new report's total and make it unreadable; it counts as unknown.
        if (ec == std::errc() && ptr == rest.data() + rest.size() && std::isfinite(v) && v >= 0) return v;
    }
    return 0;
}

namespace {

// Whether the session's scan report says the card stopped being read before the scan's end. The mark is
// the report's last member, after the list of files.
bool cut_short_in(const fs::path& session_dir) {
    std::ifstream in(session_dir / "scan-report.json", std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    constexpr std::streamoff kTail = 4096;
    in.seekg(size > kTail ? size - kTail : 0);
    std::string tail(static_cast<size_t>(std::min(size, kTail)), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    tail.resize(static_cast<size_t>(in.gcount()));
    const size_t at = tail.rfind("\"cut_short\":");
    if (at == std::string::npos) return false;
    return trim_ascii(std::string_view(tail).substr(at + 12)).starts_with("true");
}

}  // namespace

Result<ResumePlan> plan_resume(const fs::path& session_dir) {
    const fs::path engine = session_dir / "engine";
    const fs::path ses = engine / "photorec.ses";
    const bool cut_short = cut_short_in(session_dir);
    const std::optional<uint64_t> screen = carving_screen_position_in(engine);
    // A card that was pulled or stopped answering lets PhotoRec read on past it, finding nothing and
    // finishing the file it was reading with what it could not read: nothing after the first failed read
    // counts as searched, and the file being read there is carved again.
    std::optional<uint64_t> failed_at;
    if (auto errors = read_errors_in_log(engine / "photorec.log")) failed_at = errors->first_sector;
    auto whole_from = [&](uint64_t reached) {
        const uint64_t read_to = std::min(reached, failed_at.value_or(reached));
        auto limit = whole_file_limit(session_dir, read_to, cut_short || failed_at);
        if (failed_at) limit = std::min(limit.value_or(read_to), read_to);
        return limit;
    };
    std::string text;
    if (auto ec = read_prefix(ses, kSesPrefix, text)) {
        // A card that was pulled or stopped answering ends PhotoRec's pass as if it were done, and its
        // break point goes with it; where reading stopped is known all the same.
        if (cut_short)
            if (auto reached = screen ? screen : failed_at) return plan_at("search", "ext2_off", *reached, whole_from(*reached));
        return fail(fmt::format("读不到断点文件 {}（只能从头扫）: {}", ses.string(), read_error_text(ec)));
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
    if (!valid_utf8(view.substr(0, nl1 == std::string_view::npos ? view.size() : nl1)) || !valid_utf8(second))
        return fail(fmt::format("读不到断点文件 {}（只能从头扫）: {}", ses.string(), "不是有效的 UTF-8 文本"));
    return rebuild_resume_command(second, screen, whole_from(screen.value_or(UINT64_MAX)));
}

double earlier_elapsed_in(const fs::path& session_dir) {
    std::string text;
    if (read_prefix(session_dir / "scan-report.json", kReportPrefix, text)) return 0;
    return earlier_elapsed_seconds(text);
}

}  // namespace salvor
