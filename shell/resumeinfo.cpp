/*
 * Judges from the files an earlier scan left in its session folder whether that scan can be
 * continued, and packs the verdict with its progress and latest records into one JSON answer. The
 * session and report documents are read first, then the tail of the live log, then the engine's
 * break point file. Missing or unreadable JSON turns into null and then into default values, so
 * only an absent session folder makes the whole call fail.
 */
#include "shell/resumeinfo.h"

#include <filesystem>
#include <vector>

#include "engine/jsonutil.h"
#include "platform/files.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLiveKept = 260;
// 16 MiB (16,777,216 bytes), applied to the session and report documents; the live log is read
// without this limit.
constexpr uint64_t kMaxJson = 16 << 20;

// A failed read and a parse error both come back as null, so callers need no error path of their
// own.
nlohmann::json read_json(const fs::path& path) {
    std::string text;
    if (platform::read_own_file(path.string(), kMaxJson, text)) return nullptr;
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A key that is absent and a key stored as null look the same to the caller, and a null document
// is accepted too.
nlohmann::json key_or_null(const nlohmann::json& doc, const char* key) {
    if (doc.is_object() && doc.contains(key)) return doc.at(key);
    return nullptr;
}

// PhotoRec writes its break point only every few minutes; while that still says it was measuring the
// block offset, the engine deliberately searches again from the first sector.
bool break_point_from_start(const fs::path& ses) {
    platform::FileSlice slice;
    if (platform::read_file_from(ses.string(), 0, 64 * 1024, slice)) return false;
    const std::string& text = slice.bytes;
    const size_t first = text.find('\n');
    if (first == std::string::npos) return false;
    // Without a second newline the count becomes huge and substr clamps it, so an unfinished last
    // line is still examined.
    const std::string_view second = std::string_view(text).substr(first + 1, text.find('\n', first + 1) - first - 1);
    return second.find(",status=find_offset") != std::string_view::npos;
}

}  // namespace

EngineAnswer<nlohmann::json> resume_info(const std::string& session) {
    // The error_code overload makes a filesystem error read as "not a directory" instead of
    // throwing.
    std::error_code ec;
    if (session.empty() || !fs::is_directory(session, ec))
        return EngineAnswer<nlohmann::json>::fail("找不到上次的扫描会话（可能被清理掉了）");
    const fs::path dir = session;
    const nlohmann::json info = read_json(dir / "session.json");
    const nlohmann::json report = read_json(dir / "scan-report.json");

    const nlohmann::json percent_v = key_or_null(report, "cancel_point_percent");
    double percent = percent_v.is_number() ? percent_v.get<double>() : 0.0;
    const nlohmann::json canceled_v = key_or_null(report, "canceled");
    const bool canceled = canceled_v.is_boolean() && canceled_v.get<bool>();
    const nlohmann::json total_elapsed = key_or_null(report, "total_elapsed_sec");
    const nlohmann::json elapsed_v = key_or_null(report, "elapsed_sec");
    // The total wins over the single run's time; 0 stands in when neither is a number.
    const double elapsed = total_elapsed.is_number() ? total_elapsed.get<double>()
                           : elapsed_v.is_number()   ? elapsed_v.get<double>()
                                                     : 0.0;

    std::string live_text;
    platform::read_own_file((dir / "engine" / "live.jsonl").string(), UINT64_MAX, live_text);
    // These views point into live_text, which must stay unchanged until parsing is done.
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < live_text.size();) {
        size_t end = live_text.find('\n', start);
        if (end == std::string::npos) end = live_text.size();
        std::string_view line(live_text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    const size_t first = lines.size() > kLiveKept ? lines.size() - kLiveKept : 0;
    nlohmann::json live = nlohmann::json::array();
    uint64_t total = 0;
    for (size_t i = first; i < lines.size(); ++i) {
        nlohmann::json record;
        try {
            record = nlohmann::json::parse(lines[i]);
        } catch (const std::exception&) {
            continue;
        }
        // Takes the largest total among the kept lines, not the last; negative or fractional
        // values are ignored.
        if (record.is_object() && record.contains("total") && record["total"].is_number_unsigned())
            total = std::max(total, record["total"].get<uint64_t>());
        live.push_back(std::move(record));
    }

    const fs::path ses = dir / "engine" / "photorec.ses";
    const bool break_point = fs::is_regular_file(ses, ec);
    bool can_resume = false;
    std::string reason;
    bool from_start = false;
    // The first matching refusal supplies the reason, so 98.9 percent can resume while 99.0
    // cannot.
    if (!canceled) {
        reason = "这次扫描是正常跑完的，不需要续扫";
    } else if (!break_point) {
        reason = "上次的断点文件不在了（可能被清理），只能从头扫";
    } else if (percent >= 99.0) {
        reason = "上次已经扫到 99%，剩下这一点点从头扫更快";
    } else {
        can_resume = true;
        from_start = break_point_from_start(ses);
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
    // Set last, because a restart from the first sector has just reset it to 0.
    out["percent"] = percent;
    return EngineAnswer<nlohmann::json>::of(std::move(out));
}

}  // namespace shell
