#include "engine/scanresume.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>
#include <vector>

#include "engine/blocksize.h"
#include "engine/jsonutil.h"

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

// One record line of progress.jsonl: the sector of a screen record, if it is one.
std::optional<uint64_t> screen_sector_of(std::string_view line) {
    if (line.find("\"mode\":\"screen\"") == std::string_view::npos) return std::nullopt;
    size_t at = line.find("\"sector\":");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + 9);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    return parse_decimal(rest.substr(0, n), true);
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

}  // namespace

Result<ResumePlan> rebuild_resume_command(std::string_view second_line,
                                          std::optional<uint64_t> screen_position) {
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
            // PhotoRec saved its file while still measuring the block offset (Pass 0): it had carved
            // nothing yet, and neither that file's position nor the sectors Pass 0 passed over tell
            // where carving got to. Searching again from the start loses nothing.
            return ResumePlan{settings, true};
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
    return ResumePlan{fmt::format("{},status={},{}", settings, status, position), false};
}

namespace {

// Walks the qualifying screen records in file order.
class PositionWalk {
public:
    void line(std::string_view l) {
        auto s = screen_sector_of(l);
        if (!s) return;
        if (last_ && *s < *last_) restarted_ = true;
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

std::optional<uint64_t> carving_screen_position_in(const fs::path& engine_folder) {
    // The offset pass logs itself as "STATUS_FIND_OFFSET" near the start of the log.
    std::string log;
    bool offset_pass_ran = true;
    if (!read_prefix(engine_folder / "photorec.log", kLogPrefix, log))
        offset_pass_ran = log.find("STATUS_FIND_OFFSET") != std::string::npos;

    const fs::path progress = engine_folder / "progress.jsonl";
    std::error_code ec;
    auto st = fs::status(progress, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    std::ifstream in(progress, std::ios::binary);
    if (!in) return std::nullopt;
    PositionWalk walk;
    std::string line;
    std::vector<char> buf(kReadChunk);
    bool overlong = false;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::string_view piece(buf.data(), static_cast<size_t>(in.gcount()));
        while (!piece.empty()) {
            size_t nl = piece.find('\n');
            std::string_view part = piece.substr(0, nl);
            // A line longer than any record of ours is passed over without being kept.
            if (!overlong) {
                if (line.size() + part.size() > kMaxRecordLine) {
                    overlong = true;
                    line.clear();
                } else {
                    line.append(part);
                }
            }
            if (nl == std::string_view::npos) break;
            if (!overlong) walk.line(line);
            line.clear();
            overlong = false;
            piece.remove_prefix(nl + 1);
        }
    }
    if (!overlong && !line.empty()) walk.line(line);
    return walk.result(offset_pass_ran);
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

Result<ResumePlan> plan_resume(const fs::path& session_dir) {
    const fs::path ses = session_dir / "engine" / "photorec.ses";
    std::string text;
    if (auto ec = read_prefix(ses, kSesPrefix, text))
        return fail(fmt::format("读不到断点文件 {}（只能从头扫）: {}", ses.string(), read_error_text(ec)));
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
    return rebuild_resume_command(second, carving_screen_position_in(session_dir / "engine"));
}

double earlier_elapsed_in(const fs::path& session_dir) {
    std::string text;
    if (read_prefix(session_dir / "scan-report.json", kReportPrefix, text)) return 0;
    return earlier_elapsed_seconds(text);
}

}  // namespace salvor
