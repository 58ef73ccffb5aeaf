#include "shell/runner/preview.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/errortext.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "shell/base/jsontext.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxReport = 512ull << 20;

uint64_t count_of(const nlohmann::json& doc, const char* key) {
    if (!doc.contains(key) || !doc[key].is_number_unsigned()) return 0;
    return doc[key].get<uint64_t>();
}

// The ordinary join: an absolute second part stands by itself.
std::string join(const std::string& base, const std::string& part) {
    if (base.empty()) return part;
    return (fs::path(base) / part).string();
}

nlohmann::json report_key(const nlohmann::json& report, const char* key) {
    if (report.is_object() && report.contains(key)) return report.at(key);
    return nullptr;
}

using Event = nlohmann::json::parse_event_t;

constexpr size_t kPiece = 64 * 1024;

// The report, open from the first reading to the last: the engine replaces it whole, so every reading of
// one answer reads the same report. One reading at a time.
struct Reading {
    explicit Reading(FILE* file) : text(file, std::fclose) {}
    std::unique_ptr<FILE, int (*)(FILE*)> text;
    std::mutex mutex;
};

// Follows the parse of a report to the elements of its top-level "files" array: while it is open, they
// are all the parser meets at depth 2.
class FilesArray {
public:
    // Takes note of an event of the parse; called first for every event.
    void follow(int depth, Event event, const nlohmann::json& parsed) {
        if (depth != 1) return;
        if (event == Event::key) key_is_files_ = parsed == "files";
        if (event == Event::array_start) open_ = key_is_files_;
        if (event == Event::array_end) open_ = false;
    }
    bool opens(int depth, Event event) const { return open_ && depth == 1 && event == Event::array_start; }
    bool element_starts(int depth, Event event) const {
        return open_ && depth == 2 && (event == Event::object_start || event == Event::array_start);
    }
    // `parsed` is then the element.
    bool element_ends(int depth, Event event) const {
        return open_ && depth == 2 && (event == Event::object_end || event == Event::array_end || event == Event::value);
    }

private:
    bool key_is_files_ = false;
    bool open_ = false;
};

// The shell's facts about one file of the report: where its thumbnail and its full view are.
void add_paths(nlohmann::json& file, const std::string& session, const std::string& source_dir, bool indexed) {
    if (file.is_null()) file = nlohmann::json::object();
    std::error_code ec;
    nlohmann::json thumb_path = nullptr;
    if (file.contains("thumb") && file["thumb"].is_string()) thumb_path = join(session, file["thumb"].get<std::string>());
    const std::string rel = file.contains("rel") && file["rel"].is_string() ? file["rel"].get<std::string>() : "";
    const std::string full = join(source_dir, rel);
    if (indexed && !fs::is_regular_file(full, ec)) {
        const bool has_thumb = thumb_path.is_string() && !thumb_path.get<std::string>().empty();
        file["full_is_thumb"] = has_thumb;
        file["full_path"] = thumb_path.is_string() ? thumb_path : nlohmann::json("");
    } else {
        file["full_is_thumb"] = false;
        file["full_path"] = full;
    }
    file["thumb_path"] = thumb_path;
}

}  // namespace

lumivor::Result<OrganizeStatus> engine_organize_status(const std::string& engine, const std::string& session,
                                                       EngineRegistry* registry) {
    const CompletedRun run = run_engine_to_end(engine, {"organize-status", "--session", session}, -1, registry);
    if (run.spawn_error != 0) return lumivor::fail("查整理状态失败：" + lumivor::error_text(run.spawn_error));
    const std::optional<std::string> line = verdict_line(run.out);
    if (!line) {
        const std::string err(lumivor::trim_unicode(run.err));
        return lumivor::fail("查整理状态没有返回结论：" + (err.empty() ? std::string("引擎无输出") : err));
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(*line);
    } catch (const std::exception& e) {
        return lumivor::fail("整理状态解析失败：" + json_error_text(e));
    }
    OrganizeStatus st;
    if (doc.is_object()) {
        if (doc.contains("ok") && doc["ok"].is_boolean()) st.ok = doc["ok"].get<bool>();
        if (doc.contains("legacy") && doc["legacy"].is_boolean()) st.legacy = doc["legacy"].get<bool>();
        if (doc.contains("phase") && doc["phase"].is_string()) st.phase = doc["phase"].get<std::string>();
        st.products_left = count_of(doc, "products_left");
        st.unknown = count_of(doc, "unknown");
        if (doc.contains("reason") && doc["reason"].is_string()) st.reason = doc["reason"].get<std::string>();
    }
    return st;
}

lumivor::Result<ValueWriter> run_preview_body(const std::string& engine, const std::string& session, const LogSink& log,
                                              EngineRegistry* registry) {
    using A = lumivor::Result<ValueWriter>;
    const CompletedRun run = run_engine_to_end(engine, {"preview", "--dir", session}, -1, registry);
    if (run.spawn_error != 0) return lumivor::fail("调用预览失败：" + lumivor::error_text(run.spawn_error));
    if (!run.exit_code || *run.exit_code != 0) return lumivor::fail("预览失败：" + std::string(lumivor::trim_unicode(run.err)));

    const fs::path dir = session;
    const std::string report_path = (dir / "preview-report.json").string();
    platform::Fd fd;
    if (int err = platform::open_own_file(report_path, kMaxReport, fd))
        return lumivor::fail("读不到预览报告 " + report_path + "：" + lumivor::error_text(err));
    auto reading = std::make_shared<Reading>(::fdopen(fd.get(), "rb"));
    if (!reading->text) return lumivor::fail("读不到预览报告 " + report_path + "：" + lumivor::error_text(errno));
    fd.release();

    // A card of thousands of photos has as many files in the report, and the answer to the page is what
    // the shell would hold longest: the report is read twice from the disk, so that never more than one
    // file of it is held, neither as text nor as a tree. This first reading keeps everything but the
    // files, which it only checks; the second, when the answer is handed on, writes each file with the
    // shell's paths added straight to where the answer goes. The reader refuses text that is not UTF-8.
    nlohmann::json report;
    bool stray = false;
    int files_arrays = 0;
    try {
        FilesArray files;
        report = nlohmann::json::parse(reading->text.get(), [&](int depth, Event event, nlohmann::json& parsed) {
            files.follow(depth, event, parsed);
            if (files.opens(depth, event)) ++files_arrays;
            if (files.element_starts(depth, event)) {
                stray = stray || event == Event::array_start;
                return false;
            }
            if (!files.element_ends(depth, event)) return true;
            stray = stray || !parsed.is_null();
            return false;
        });
    } catch (const std::exception& e) {
        return lumivor::fail("预览报告解析失败：" + json_error_text(e));
    }
    if (!report.is_object()) return lumivor::fail("预览报告解析失败：报告不是一个 JSON 对象");
    if (stray) return lumivor::fail("预览报告解析失败：files 里有一项不是 JSON 对象");

    const std::string source_dir = report.contains("source_dir") && report["source_dir"].is_string()
                                       ? report["source_dir"].get<std::string>()
                                       : std::string();
    std::error_code ec;
    const bool indexed = fs::is_regular_file(dir / "index.json", ec);
    report["indexed"] = indexed;
    report["session"] = session;

    OrganizeStatus st;
    lumivor::Result<OrganizeStatus> status = engine_organize_status(engine, session, registry);
    if (status.ok()) {
        st = *status;
    } else if (log) {
        log("organize", "查整理状态失败：" + status.error());
    }
    if (log)
        log("organize", std::string("整理状态 ok=") + (st.ok ? "true" : "false") + " legacy=" +
                            (st.legacy ? "true" : "false") + " phase=" + st.phase +
                            " 残留=" + std::to_string(st.products_left) +
                            (st.reason.empty() ? std::string() : " 原因=" + lumivor::utf8_lossy(st.reason)));
    report["organize"] = {{"ok", st.ok},
                          {"legacy", st.legacy},
                          {"phase", st.phase},
                          {"products_left", st.products_left},
                          {"unknown", st.unknown},
                          {"card_problem", st.phase == "blocked"},
                          // A blocked step's own sentence: two cards alike are hers to tell apart.
                          {"reason", lumivor::utf8_lossy(st.reason)}};

    nlohmann::json scan_report;
    std::string scan_text;
    if (!platform::read_own_file((dir / "scan-report.json").string(), kMaxReport, scan_text))
        scan_report = object_members(scan_text, {"canceled", "cancel_point_percent", "total_files", "cut_short"});
    const nlohmann::json canceled = report_key(scan_report, "canceled");
    report["scan"] = {{"canceled", canceled.is_boolean() && canceled.get<bool>()},
                      {"cancel_point_percent", report_key(scan_report, "cancel_point_percent")},
                      {"total_files", report_key(scan_report, "total_files")},
                      // A scan that did not finish (PhotoRec died, the card went): the page's early-stop note.
                      {"cut_short", report_key(scan_report, "cut_short")}};

    return A([reading, report = std::move(report), session, source_dir, indexed, files_arrays](
                     const std::function<void(std::string_view)>& put) -> std::string {
        std::lock_guard lock(reading->mutex);
        // Handed on in pieces of some 64 KB, the members in the order the JSON writer puts them, the files
        // where their key falls.
        std::string out = "{";
        auto hand_on = [&](size_t at_least) {
            if (out.size() < at_least) return;
            put(out);
            out.clear();
        };
        bool first_member = true;
        for (const auto& [key, value] : report.items()) {
            if (!first_member) out += ',';
            first_member = false;
            out += dump_compact(key);
            out += ':';
            if (key != "files" || !value.is_array()) {
                out += dump_compact(value);
                continue;
            }
            out += '[';
            bool first_file = true;
            int opened = 0;
            FilesArray files;
            std::rewind(reading->text.get());
            try {
                // What this reading leaves besides the files was had from the first one.
                const nlohmann::json rest =
                    nlohmann::json::parse(reading->text.get(), [&](int depth, Event event, nlohmann::json& parsed) {
                        files.follow(depth, event, parsed);
                        if (files.opens(depth, event)) ++opened;
                        if (!files.element_ends(depth, event)) return true;
                        // A key given twice counts the last time, as in the first reading.
                        if (opened != files_arrays) return false;
                        add_paths(parsed, session, source_dir, indexed);
                        if (!first_file) out += ',';
                        first_file = false;
                        out += dump_compact(parsed);
                        hand_on(kPiece);
                        return false;
                    });
            } catch (const std::exception& e) {
                // Only a report changed since the first reading gets here.
                return "预览报告解析失败：" + json_error_text(e);
            }
            out += ']';
        }
        out += '}';
        hand_on(0);
        return {};
    });
}

}  // namespace shell
