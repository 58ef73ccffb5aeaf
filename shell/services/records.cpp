#include "shell/services/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <memory>

#include "base/errortext.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/io.h"
#include "shell/base/jsontext.h"

namespace shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A manifest or session.json past this is not one the engine wrote.
constexpr uint64_t kMaxJsonBytes = 256ull << 20;
constexpr size_t kListedRecords = 500;
constexpr size_t kKeptFailedNames = 20;

// A record is one short line; a longer one is nothing an export wrote and is cut, so it fails to parse.
constexpr size_t kMaxRecordLine = 64 << 10;

// The part of the history read: its last bytes, enough for the newest records the list shows even when
// each is as long as a line may be. A history longer than that (tens of thousands of exports, or a file
// made to be huge) is read there only, so listing it takes the same time and memory at any size.
constexpr uint64_t kHistoryWindow = kListedRecords * kMaxRecordLine;

// A history read through to count its records: some 130,000 exports, ten a day for thirty-five
// years, read in a quarter of a second. Past it, a listing would cost seconds for a history no user
// makes (a file made huge or damaged), and only its window is read.
constexpr uint64_t kCountedHistory = 64ull << 20;

// Records listed with what is wrong with them, at most.
constexpr size_t kListedProblems = 20;

// Whether a text of valid UTF-8 is plainly one JSON value in the simple form records are written in:
// objects, arrays, strings with the one-letter escapes only, integers of at most 18 digits, true, false
// and null, blanks between, nested 64 deep at most. Every history line is looked at to count the
// records, and the full parser reads some 50 MB a second; this reads the lines an export writes many
// times faster. It never takes what the full parser refuses: what it does not know (\u escapes,
// fractions, exponents, long numbers, a byte order mark) it leaves to that parser.
class PlainJson {
public:
    explicit PlainJson(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool whole() {
        blanks();
        if (!value(0)) return false;
        blanks();
        return at_ == end_;
    }

private:
    static constexpr int kMaxDepth = 64;
    const char* at_;
    const char* end_;

    bool next_is(char c) const { return at_ != end_ && *at_ == c; }

    void blanks() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    bool word(std::string_view w) {
        if (size_t(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    bool string() {
        ++at_;  // the opening quote
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_++);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (at_ == end_ || std::string_view("\"\\/bfnrt").find(*at_) == std::string_view::npos) return false;
                ++at_;
            }
        }
        return false;
    }

    bool integer() {
        if (next_is('-')) ++at_;
        const char* first = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        const auto digits = size_t(at_ - first);
        if (digits == 0 || digits > 18 || (digits > 1 && *first == '0')) return false;
        return !next_is('.') && !next_is('e') && !next_is('E');
    }

    bool container(int depth, char close, bool keyed) {
        if (depth >= kMaxDepth) return false;
        ++at_;  // the opening bracket
        blanks();
        if (next_is(close)) return ++at_, true;
        for (;;) {
            if (keyed) {
                if (!next_is('"') || !string()) return false;
                blanks();
                if (!next_is(':')) return false;
                ++at_;
                blanks();
            }
            if (!value(depth + 1)) return false;
            blanks();
            if (next_is(close)) return ++at_, true;
            if (!next_is(',')) return false;
            ++at_;
            blanks();
        }
    }

    bool value(int depth) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': return container(depth, '}', true);
            case '[': return container(depth, ']', false);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return integer();
        }
    }
};

// A history line as a record is written: one line of UTF-8 text (bytes that are not are replaced, so
// one bad name never hides the other records) without its line end; nothing when it holds no JSON value.
std::optional<std::string> json_line(std::string_view raw) {
    if (raw.size() > kMaxRecordLine) return std::nullopt;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = lumivor::valid_utf8(raw) ? std::string(raw) : lumivor::utf8_lossy(raw);
    if (!PlainJson(line).whole() && !json::accept(line)) return std::nullopt;
    return line;
}

// One line of the history that holds a JSON value, and where: its line number counted from the first
// line of what was read (from 1).
struct HistoryLine {
    uint64_t number = 0;
    std::string text;
};

// The lines of the history's window that hold a JSON value, in file order. `whole` tells whether the
// window is the whole history; when not, the line the window starts inside is left out. A history that
// cannot be read has no lines.
std::vector<HistoryLine> record_lines(const fs::path& file, bool& whole) {
    std::string text;
    bool cut = false;
    whole = true;
    if (platform::read_file_tail(file.string(), kHistoryWindow, text, cut)) return {};
    whole = !cut;
    std::vector<HistoryLine> lines;
    std::string_view rest(text);
    uint64_t number = 0;
    for (bool first = true; !rest.empty(); first = false) {
        const size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (first && cut) continue;
        ++number;
        if (auto line = json_line(raw)) lines.push_back({number, std::move(*line)});
    }
    return lines;
}

// What a history holds for its listing: its newest JSON lines, and how many it holds in all.
struct History {
    std::deque<HistoryLine> newest;  // at most kListedRecords, in file order
    uint64_t total = 0;              // every line that holds a JSON value
    uint64_t lines = 0;              // every line looked at
    bool whole = true;               // the lines are numbered and counted from the history's start
};

// A history up to kCountedHistory is read through, so that `total` and each record's number count every
// record however far back; a longer one (no real history: a file made huge or damaged) only at its
// window, from the first line that starts inside it. Either way a line at a time, in constant memory.
History read_history(const fs::path& file) {
    History h;
    platform::Fd fd;
    struct stat st {};
    if (platform::open_file_no_link(file.string(), UINT64_MAX, fd) || ::fstat(fd.get(), &st) != 0) return h;
    const auto size = uint64_t(st.st_size);
    h.whole = size <= kCountedHistory;
    if (!h.whole && ::lseek(fd.get(), off_t(size - kHistoryWindow), SEEK_SET) < 0) return h;
    platform::LineReader lines(std::move(fd), kMaxRecordLine, h.whole ? kCountedHistory : kHistoryWindow);
    // The window starts inside a line, or at one whose line end was left out of it.
    if (!h.whole) (void)lines.next();
    while (const auto raw = lines.next()) {
        ++h.lines;
        if (lines.cut()) continue;
        auto line = json_line(*raw);
        if (!line) continue;
        ++h.total;
        h.newest.push_back({h.lines, std::move(*line)});
        if (h.newest.size() > kListedRecords) h.newest.pop_front();
    }
    return h;
}

// Why a record's value is not one this program writes, by the members the records screen reads; empty
// when it is one. A member that is missing is not asked for.
std::string record_fault(const json& v) {
    if (!v.is_object()) return "不是 JSON 对象";
    auto member = [&](const char* key) { auto it = v.find(key); return it == v.end() ? nullptr : &*it; };
    for (const char* key : {"bytes", "files_failed", "files_ok", "v"})
        if (const json* m = member(key); m && !m->is_number_unsigned()) return std::string(key) + " 应是非负整数";
    for (const char* key : {"dest_dir", "exported_at", "id", "manifest", "session_id"})
        if (const json* m = member(key); m && !m->is_string()) return std::string(key) + " 应是文字";
    if (const json* m = member("repeat_of"); m && !m->is_string() && !m->is_null()) return "repeat_of 应是文字或 null";
    if (const json* m = member("verified"); m && !m->is_boolean()) return "verified 应是 true 或 false";
    if (const json* m = member("source"); m && !m->is_object()) return "source 应是 JSON 对象";
    if (const json* m = member("failed_names")) {
        if (!m->is_array() || !std::all_of(m->begin(), m->end(), [](const json& n) { return n.is_string(); }))
            return "failed_names 应是文字的列表";
    }
    return {};
}

// One JSON value from a whole file, white space around it allowed; null on any failure (text that is not
// UTF-8 too). `keep`, when given, decides what of the value is kept as it is read.
json read_json_file(const fs::path& path, json::parser_callback_t keep = nullptr) {
    platform::Fd fd;
    if (platform::open_own_file(path.string(), kMaxJsonBytes, fd)) return nullptr;
    const std::unique_ptr<FILE, int (*)(FILE*)> text(::fdopen(fd.get(), "rb"), std::fclose);
    if (!text) return nullptr;
    fd.release();
    json value = json::parse(text.get(), std::move(keep), false);
    return value.is_discarded() ? json(nullptr) : value;
}

// An export manifest's top-level members that are neither objects nor lists, and the bytes its files
// hold that were written. The manifest lists every file of the export: each row is looked at as it is
// read and let go, so a manifest of any length is read in a constant memory. The total of a manifest
// written by copying counts the files that failed too (an indexed one counts only those written).
struct ManifestTotals {
    json members;
    uint64_t written_bytes = 0;
};

uint64_t unsigned_member(const json& o, const char* key) {
    auto it = o.is_object() ? o.find(key) : o.end();
    if (it == o.end()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    return it->is_number_integer() && *it >= 0 ? it->get<uint64_t>() : 0;
}

ManifestTotals read_manifest(const fs::path& path) {
    std::string member;
    uint64_t failed_bytes = 0;
    ManifestTotals out;
    out.members = read_json_file(path, [&](int depth, json::parse_event_t event, json& parsed) {
        using E = json::parse_event_t;
        if (depth == 1 && event == E::key) member = parsed.is_string() ? parsed.get<std::string>() : "";
        if (depth == 1 && (event == E::object_start || event == E::array_start))
            return event == E::array_start && member == "files";
        if (depth == 2 && member == "files" && (event == E::object_end || event == E::array_end || event == E::value)) {
            auto ok = parsed.is_object() ? parsed.find("ok") : parsed.end();
            if (event == E::object_end && ok != parsed.end() && ok->is_boolean() && !ok->get<bool>())
                failed_bytes += unsigned_member(parsed, "size");
            return false;
        }
        return true;
    });
    if (!out.members.is_object()) return out;
    out.members.erase("files");
    const uint64_t total = unsigned_member(out.members, "total_bytes");
    auto mode = out.members.find("mode");
    const bool indexed = mode != out.members.end() && *mode == "indexed";
    out.written_bytes = indexed ? total : total - std::min(total, failed_bytes);
    return out;
}

// The folder's own name; a trailing "/" does not make it empty.
std::string last_component(const std::string& dir) {
    std::string_view v(dir);
    while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
    return path_text(fs::path(std::string(v)).filename());
}

// Date digits of the time stamp, then a 16-bit mix of the clock and the process id.
std::string record_id(const std::string& exported_at) {
    std::string digits;
    for (char c : exported_at)
        if (c >= '0' && c <= '9') digits += c;
    std::string date = digits.size() >= 14 ? digits.substr(0, 8) + "-" + digits.substr(8, 6) : digits;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t nanos =
        since_epoch.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    uint64_t h = (nanos ^ (uint64_t(uint32_t(::getpid())) << 32)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", unsigned(h & 0xFFFF));
    return date + "-" + hex;
}

json repeat_of(const fs::path& file, const std::string& session_id) {
    if (session_id.empty()) return nullptr;
    const std::string quoted = json(session_id).dump();
    bool whole = true;
    for (const HistoryLine& record : record_lines(file, whole)) {
        const std::string& line = record.text;
        // Only a line that names the session at all is worth building.
        if (line.find(quoted) == std::string::npos) continue;
        json v = json::parse(line, nullptr, false);
        if (!v.is_object()) continue;
        auto sid = v.find("session_id");
        auto id = v.find("id");
        if (sid != v.end() && sid->is_string() && *sid == session_id && id != v.end() && id->is_string()) return *id;
    }
    return nullptr;
}

// The session's start from its folder's name (YYYYMMDD-HHMMSS-...): session.json's created_at is
// rewritten by every write of the engine, so it tells the last write, not the start.
json started_at(const std::string& session_id, const json& fallback) {
    if (session_id.size() < 15 || session_id[8] != '-') return fallback;
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
        if (session_id[i] < '0' || session_id[i] > '9') return fallback;
    const std::string& n = session_id;
    return n.substr(0, 4) + "-" + n.substr(4, 2) + "-" + n.substr(6, 2) + "T" + n.substr(9, 2) + ":" + n.substr(11, 2) +
           ":" + n.substr(13, 2);
}

json source_of(const json& session, const std::string& session_id) {
    auto field = [&](const char* key) -> json {
        if (!session.is_object()) return nullptr;
        auto it = session.find(key);
        return it == session.end() ? json(nullptr) : *it;
    };
    return json{{"device_bytes", field("device_bytes")},
                {"disk_number", field("disk_number")},
                {"fingerprint", field("fingerprint")},
                {"session_created_at", started_at(session_id, field("created_at"))}};
}

}  // namespace

fs::path export_records_path(const fs::path& data_dir) { return data_dir / "export-records.jsonl"; }

lumivor::Result<json> append_export_record_to(const fs::path& records_file, const ExportRecordInput& input) {
    if (lumivor::trim_unicode(input.actual_dest).empty()) return lumivor::fail("没有拿到实际导出目录，这条记录没写");

    const fs::path manifest_path =
        input.manifest.empty() ? fs::path(input.actual_dest) / "export-manifest.json" : fs::path(input.manifest);
    const ManifestTotals totals = read_manifest(manifest_path);
    const json& manifest = totals.members;
    const json session = read_json_file(fs::path(input.session_dir) / "session.json");
    const std::string session_id = last_component(input.session_dir);
    const std::string exported_at = lumivor::local_timestamp();

    json record = json::object();
    record["bytes"] = uint64_t(0);
    record["verified"] = false;
    if (manifest.is_object()) {
        // What the history shows is what the export wrote.
        record["bytes"] = totals.written_bytes;
        auto verified = manifest.find("verified");
        if (verified != manifest.end() && verified->is_boolean()) record["verified"] = *verified;
    }
    record["dest_dir"] = input.actual_dest;
    record["exported_at"] = exported_at;
    const size_t kept = std::min(input.failed_names.size(), kKeptFailedNames);
    record["failed_names"] = std::vector<std::string>(input.failed_names.begin(), input.failed_names.begin() + long(kept));
    record["files_failed"] = input.files_failed;
    record["files_ok"] = input.files_ok;
    record["id"] = record_id(exported_at);
    record["manifest"] = manifest_path.string();
    record["repeat_of"] = repeat_of(records_file, session_id);
    record["session_id"] = session_id;
    record["source"] = source_of(session, session_id);
    record["v"] = 1;
    // Texts leave this function as valid UTF-8, the same in the answer as in the file.
    record = json::parse(dump_compact(record));

    const fs::path folder = records_file.parent_path();
    if (!folder.empty()) {
        if (int err = platform::create_folders(folder.string()))
            return lumivor::fail("建不了记录目录 " + path_text(folder) + "：" + lumivor::error_text(err));
    }
    platform::Fd file;
    if (int err = platform::open_own_file_append(records_file.string(), file))
        return lumivor::fail("打不开记录文件 " + path_text(records_file) + "：" + lumivor::error_text(err));

    // One write per record: a crash never leaves a record without its line end for the next one to
    // join. A line left unfinished by an earlier crash is closed off first.
    std::string line = dump_compact(record) + "\n";
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(file.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
    }
    if (int err = platform::write_fully(file.get(), line))
        return lumivor::fail("写记录失败：" + lumivor::error_text(err));
    return record;
}

json list_export_records_at(const fs::path& records_file) {
    const History history = read_history(records_file);
    json items = json::array();
    json problems = json::array();
    uint64_t faulty = 0;
    uint64_t seq = history.total;
    for (auto it = history.newest.rbegin(); it != history.newest.rend(); ++it, --seq) {
        json v = json::parse(it->text);
        // A line that is JSON but no record this program wrote is not shown as one: the records screen
        // would show it with its blanks filled in as if it were an export.
        if (const std::string fault = record_fault(v); !fault.empty()) {
            if (++faulty <= kListedProblems) {
                const std::string where = history.whole ? "第 " + std::to_string(it->number) + " 行"
                                                        : "倒数第 " + std::to_string(history.lines - it->number + 1) + " 行";
                problems.push_back(where + "不是一条恢复记录：" + fault);
            }
            continue;
        }
        // Which export a record was is its place among all records, known only when all were counted.
        if (history.whole) v["seq"] = seq;
        items.push_back(std::move(v));
    }
    if (faulty > kListedProblems)
        problems.push_back("另有 " + std::to_string(faulty - kListedProblems) + " 行也不是恢复记录");
    std::error_code ec;
    const bool exists = fs::is_regular_file(records_file, ec);
    return json{{"dir", path_text(records_file.parent_path())},
                {"exists", exists},
                {"items", std::move(items)},
                {"path", path_text(records_file)},
                {"problems", std::move(problems)},
                {"total", history.total},
                {"total_whole", history.whole}};
}

}  // namespace shell
