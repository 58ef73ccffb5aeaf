#include "shell/runner/resumeinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <vector>

#include "engine/scan/photorec.h"
#include "engine/scan/scanresume.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/io.h"
#include "shell/base/jsontext.h"

namespace shell {

namespace {

constexpr size_t kLiveKept = 260;
constexpr uint64_t kMaxJson = 16 << 20;
// A live record is a few hundred bytes; the tail read stops here, whatever the file holds.
constexpr uint64_t kMaxLiveTail = kLiveKept * (64 << 10);

// A plain file `name` beneath the open folder, never through a link and never waiting on a FIFO.
platform::Fd open_plain_at(int folder, const char* name, struct stat& st) {
    platform::Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return fd;
}

// At most `max` bytes from `offset`; short at the end of the file or on an error.
std::string read_at(int fd, uint64_t offset, uint64_t max) {
    std::string out(size_t(max), '\0');
    out.resize(platform::pread_full(fd, out.data(), out.size(), offset).bytes);
    return out;
}

// The named members of the file's object (object_members).
nlohmann::json read_json(int folder, const char* name, std::initializer_list<std::string_view> members) {
    struct stat st {};
    platform::Fd fd = open_plain_at(folder, name, st);
    if (!fd.valid() || uint64_t(st.st_size) > kMaxJson) return nullptr;
    return object_members(read_at(fd.get(), 0, uint64_t(st.st_size)), members);
}

// The last `count` lines of the file, read backwards from its end: a live record file of any length
// costs the same few reads. A line end at the very end of the file starts no further line.
std::vector<std::string> last_lines(int fd, uint64_t size, size_t count) {
    std::vector<std::string> pieces;  // newest first
    uint64_t offset = size;
    size_t line_ends = 0;
    const uint64_t floor = size > kMaxLiveTail ? size - kMaxLiveTail : 0;
    while (offset > floor && line_ends <= count) {
        const uint64_t n = std::min<uint64_t>(offset - floor, 64 << 10);
        offset -= n;
        std::string piece = read_at(fd, offset, n);
        if (piece.size() != n) return {};
        line_ends += size_t(std::count(piece.begin(), piece.end(), '\n'));
        pieces.push_back(std::move(piece));
    }
    std::string text;
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) text += *it;
    size_t start = 0;
    if (offset > 0) {
        // The first line read may have begun before the read: it is not whole.
        const size_t nl = text.find('\n');
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    std::vector<std::string> lines;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - long(count));
    return lines;
}

nlohmann::json key_or_null(const nlohmann::json& doc, const char* key) {
    if (doc.is_object() && doc.contains(key)) return doc.at(key);
    return nullptr;
}

// The card's size as the session recorded it, which bounds where its break point may lie.
std::optional<uint64_t> card_bytes_of(const nlohmann::json& info) {
    const nlohmann::json bytes = key_or_null(info, "device_bytes");
    if (bytes.is_number_unsigned() && bytes.get<uint64_t>() > 0) return bytes.get<uint64_t>();
    return std::nullopt;
}

}  // namespace

lumivor::Result<nlohmann::json> resume_info(const std::string& session) {
    platform::Fd dir;
    if (session.empty() || platform::open_own_folder(session, dir) != 0)
        return lumivor::fail("找不到上次的扫描会话（可能被清理掉了）");
    platform::Fd engine;
    (void)platform::open_folder_beneath(dir.get(), "engine", false, engine);
    const nlohmann::json info = read_json(dir.get(), "session.json", {"device_bytes", "disk_number", "fingerprint"});
    const nlohmann::json report = read_json(dir.get(), "scan-report.json",
                                            {"cancel_point_percent", "canceled", "total_elapsed_sec", "elapsed_sec",
                                             "cut_short"});

    const nlohmann::json percent_v = key_or_null(report, "cancel_point_percent");
    double percent = percent_v.is_number() ? percent_v.get<double>() : 0.0;
    // Where reading stopped stays known beside the point the resume goes on from, which may lie before
    // it (an unfinished file) or at the start: the page says both, not one for the other.
    const double stopped = percent;
    const nlohmann::json canceled_v = key_or_null(report, "canceled");
    const bool canceled = canceled_v.is_boolean() && canceled_v.get<bool>();
    const nlohmann::json total_elapsed = key_or_null(report, "total_elapsed_sec");
    const nlohmann::json elapsed_v = key_or_null(report, "elapsed_sec");
    const double elapsed = total_elapsed.is_number() ? total_elapsed.get<double>()
                           : elapsed_v.is_number()   ? elapsed_v.get<double>()
                                                     : 0.0;

    std::vector<std::string> lines;
    struct stat st {};
    if (engine.valid())
        if (platform::Fd file = open_plain_at(engine.get(), "live.jsonl", st); file.valid())
            lines = last_lines(file.get(), uint64_t(st.st_size), kLiveKept);
    nlohmann::json live = nlohmann::json::array();
    uint64_t total = 0;
    for (const std::string& line : lines) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded()) continue;
        if (record.is_object() && record.contains("total") && record["total"].is_number_unsigned())
            total = std::max(total, record["total"].get<uint64_t>());
        live.push_back(std::move(record));
    }

    const nlohmann::json cut_v = key_or_null(report, "cut_short");
    const bool cut_short = cut_v.is_boolean() && cut_v.get<bool>();
    bool can_resume = false;
    std::string reason;
    bool from_start = false;
    // A break point is the session's own file, never one a link leads to; a card cut short leaves none,
    // and its scan goes on from its progress. The engine's own plan then: the offer must promise what
    // the resume will do.
    // PhotoRec keeps it in its working folder; sessions of the engine before, in the engine folder.
    platform::Fd ses, work;
    if (engine.valid()) (void)platform::open_folder_beneath(engine.get(), salvor::kPhotoRecWorkFolder, false, work);
    if (work.valid()) ses = open_plain_at(work.get(), "photorec.ses", st);
    if (!ses.valid() && engine.valid()) ses = open_plain_at(engine.get(), "photorec.ses", st);
    const bool break_point = ses.valid() || (cut_short && engine.valid());
    const lumivor::Result<salvor::ResumePlan> plan =
        (canceled || cut_short) && break_point
            ? salvor::plan_resume(platform::held_path(dir.get()), card_bytes_of(info))
            : lumivor::Result<salvor::ResumePlan>(lumivor::fail(""));
    if (!canceled && !cut_short) {
        reason = "这次扫描是正常跑完的，不需要续扫";
    } else if (!plan) {
        reason = "上次的断点文件不在了（可能被清理），只能从头扫";
    } else if (percent >= 99.0) {
        reason = "上次已经扫到 99%，剩下这一点点从头扫更快";
    } else {
        can_resume = true;
        from_start = plan->from_start;
        // The point shown is the one the search goes on from. The report's is where reading stopped, and
        // the resume may begin before it, at the first sector of a file that run left unfinished.
        if (plan->position > 0 && plan->total_sectors > 0)
            percent = std::round(double(plan->position) / double(plan->total_sectors) * 10000.0) / 100.0;
    }
    nlohmann::json out{{"session", session},
                       {"canceled", canceled},
                       {"can_resume", can_resume},
                       {"reason", reason},
                       {"elapsed_sec", elapsed},
                       {"device_bytes", key_or_null(info, "device_bytes")},
                       {"disk_number", key_or_null(info, "disk_number")},
                       {"fingerprint", key_or_null(info, "fingerprint")},
                       {"total", total},
                       {"live", std::move(live)},
                       {"from_start", from_start}};
    if (from_start) {
        // Nothing before the break point is skipped: the page must not promise the remaining share only.
        percent = 0.0;
        out["note"] = "上次还在定位簇大小，尚未开始逐扇区恢复：续扫会从头开始扫";
    }
    if (can_resume && !plan->distrusted.empty()) out["note"] = plan->distrusted;
    out["percent"] = percent;
    out["stopped_percent"] = stopped;
    return out;
}

}  // namespace shell
