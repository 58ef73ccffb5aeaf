/*
 * Runs one recovery export through the engine and turns its printed lines into progress events and
 * a final outcome. run_export starts the process, puts it in the shared ExportRecord, feeds the
 * output lines to ExportLines until the streams end, then collects the exit status and clears the
 * record. ExportLines keeps the started file's name, path and size from its ▶ line to its ✓ or ✗
 * line. stop_export can come in meanwhile: it takes the run out of the record under the mutex,
 * kills it and removes the partial file. A pid of 0 in the record means there is no export to
 * stop.
 */
#include "shell/runner/exportrun.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "base/decimal.h"
#include "base/errortext.h"
#include "base/utf8.h"
#include "engine/destination/exportlines.h"
#include "platform/exportfs.h"
#include "shell/runner/listfile.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kMaxErr = 16 << 20;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits at Unicode blanks. The views point into the caller's text, so they must not outlive it.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        s = lumivor::trim_start_unicode(s);
        if (s.empty()) break;
        size_t n = 0;
        while (n < s.size()) {
            char32_t c = 0;
            size_t bad = 0;
            const size_t len = lumivor::decode_utf8(reinterpret_cast<const unsigned char*>(s.data() + n), s.size() - n, c, bad);
            // Bytes that do not decode stay part of the word; stepping over them keeps the loop
            // moving.
            if (len == 0) {
                n += bad;
                continue;
            }
            if (lumivor::is_unicode_space(c)) break;
            n += len;
        }
        out.push_back(s.substr(0, n));
        s.remove_prefix(n);
    }
    return out;
}

// Runs of blanks between the words come out as one space. A start past the last word gives an
// empty string, which is how a row without a note or reason ends up with none.
std::string join_words(const std::vector<std::string_view>& w, size_t from) {
    std::string out;
    for (size_t i = from; i < w.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += w[i];
    }
    return out;
}

// Text that is no number counts as 0, which the callers treat as an unknown size.
uint64_t size_number(std::string_view text) {
    text = lumivor::trim_unicode(text);
    return lumivor::parse_decimal(text, true).value_or(0);
}

// The size of a ✓ row without a start line: the last "<number> <unit>" pair of its words.
uint64_t row_size(std::string_view row) {
    static const std::pair<std::string_view, double> units[] = {
        {"B", 1.0}, {"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0}, {"TB", 1099511627776.0}};
    const auto w = words(row);
    // Goes from the end so that a number and unit inside the file name do not win over the real
    // size. "✓ a.jpg 1.5 MB ab12" matches at MB and gives 1.5 * 1048576 = 1572864. The index stops
    // at 1, so there is a word before it to read.
    for (size_t i = w.size(); i-- > 1;) {
        for (const auto& [unit, factor] : units) {
            if (w[i] != unit) continue;
            const auto v = lumivor::parse_fixed_decimal(w[i - 1]);
            if (!v) continue;
            const double bytes = *v * factor;
            // Written as a negation so that NaN ends here too.
            if (!(bytes > 0)) return 0;
            // The constant rounds to 2^64 as a double; converting that or more to uint64_t would
            // be undefined, so it is capped first.
            if (bytes >= 18446744073709551615.0) return UINT64_MAX;
            return uint64_t(bytes);
        }
    }
    return 0;
}

struct StartLine {
    std::string name, rel;
    uint64_t size = 0;
};

// "▶ <name>  <size>  <rel>": names keep their blanks, so the size is found as the first run of two
// blanks, digits and two blanks, not by splitting.
StartLine parse_start(std::string_view rest) {
    StartLine s;
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // For "A  B.jpg  2048  DCIM/x" the blanks at 1 are followed by B and passed over; those at 8
    // are followed by 2048 and two blanks, so the name is "A  B.jpg". Moving on by one character,
    // not two, also finds the pair after a name that itself ends in a blank.
    for (size_t at = rest.find("  "); at != std::string_view::npos; at = rest.find("  ", at + 1)) {
        size_t d = at + 2;
        while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
        if (d == at + 2 || rest.substr(d, 2) != "  ") continue;
        s.name = std::string(rest.substr(0, at));
        s.size = lumivor::parse_decimal(rest.substr(at + 2, d - at - 2), false).value_or(0);
        s.rel = std::string(rest.substr(d + 2));
        return s;
    }
    // Fewer fields than the engine writes: split at every two blanks.
    std::vector<std::string_view> pieces;
    std::string_view r = lumivor::trim_unicode(rest);
    for (;;) {
        const size_t at = r.find("  ");
        // The first pass pushes a piece even for empty text, so pieces[0] below exists.
        pieces.push_back(r.substr(0, at));
        if (at == std::string_view::npos) break;
        r.remove_prefix(at + 2);
    }
    s.name = std::string(lumivor::trim_unicode(pieces[0]));
    if (pieces.size() > 1) s.size = size_number(pieces[1]);
    if (pieces.size() > 2) s.rel = std::string(lumivor::trim_unicode(pieces[2]));
    return s;
}

}  // namespace

ExportLines::ExportLines(std::string dest, ExportRecord& record, EngineEventSink emit)
    : dest_(std::move(dest)), record_(record), emit_(std::move(emit)) {}

void ExportLines::emit(nlohmann::json payload) const {
    if (emit_) emit_("export-progress", payload);
}

// Tells the quit path which file is being written. Once stop_export has emptied the record, lines
// still arriving must not put a name back into it.
void ExportLines::record_current(const std::string& name) {
    std::lock_guard<std::mutex> lock(record_.mutex);
    if (record_.run.pid == 0) return;  // taken by the quit path
    record_.run.current_file = name;
}

// Takes one line without its line break and picks the branch by its leading mark; other lines are
// ignored. Each ✓ or ✗ adds one to rows_, so "done" counts finished files whether they succeeded
// or not.
void ExportLines::line(std::string_view text) {
    text = lumivor::trim_start_unicode(text);
    if (starts_with(text, "总数")) {
        const std::string_view rest = text.substr(std::string_view("总数").size());
        const size_t first = rest.find_first_of("0123456789");
        if (first == std::string_view::npos) return;
        size_t end = first;
        while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
        const auto total = lumivor::parse_decimal(rest.substr(first, end - first), false);
        if (!total) return;
        total_ = *total;
        emit({{"phase", "start"}, {"done", 0}, {"total", total_}, {"failed", 0}});
    } else if (starts_with(text, "▶")) {
        const StartLine s = parse_start(text.substr(std::string_view("▶").size()));
        name_ = s.name;
        rel_ = s.rel;
        size_ = s.size;
        // Recorded before the event goes out, so a quit from here on knows which partial file to
        // remove.
        record_current(name_);
        emit({{"phase", "file"}, {"done", rows_}, {"total", total_}, {"failed", failed_count_}, {"name", name_},
              {"file_bytes", 0}, {"file_size", size_}, {"bytes", bytes_}});
    } else if (starts_with(text, "↻")) {
        const auto w = words(text.substr(std::string_view("↻").size()));
        // This is the running count for the current file, so it is added to bytes_ for the event
        // but never stored: with 1000 bytes finished and 300 written, the event says 1300. bytes_
        // itself grows only at a ✓ row.
        const uint64_t written = w.empty() ? 0 : size_number(w[0]);
        emit({{"phase", "bytes"}, {"done", rows_}, {"total", total_}, {"failed", failed_count_}, {"name", name_},
              {"file_bytes", written}, {"file_size", size_},
              {"bytes", written > UINT64_MAX - bytes_ ? UINT64_MAX : written + bytes_}});
    } else if (starts_with(text, "✓")) {
        record_current("");
        // A copy the scan left is intact but was not read back from the card: its note says so, after the
        // size, its unit and the digest.
        std::string_view rest = text.substr(std::string_view("✓").size());
        if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::string name, note;
        // The started name must be followed by a blank or the end of the row, otherwise "a.jpg"
        // would also match a row for "a.jpg2".
        if (!name_.empty() && starts_with(rest, name_) && (rest.size() == name_.size() || rest[name_.size()] == ' ')) {
            name = name_;
            // Skips size, unit and digest. The other branch skips 4 words because there the name
            // is still the first of them.
            note = join_words(words(rest.substr(name_.size())), 3);
        } else {
            const auto w = words(rest);
            name = w.empty() ? std::string() : std::string(w[0]);
            note = join_words(w, 4);
        }
        if (starts_with(note, salvor::kCopyNote)) copied_.push_back({{"name", name}, {"rel", rel_}});
        // A name the folder already held (an earlier recovery into it, most often) makes the engine write
        // this one under a numbered name beside it.
        if (!rel_.empty() && name != fs::path(rel_).filename().string())
            renamed_.push_back({{"name", name}, {"rel", rel_}});
        // Without a size from a start line, the rounded one printed in the row has to do.
        const uint64_t size = size_ != 0 ? size_ : row_size(text);
        ++rows_;
        const uint64_t sum = size > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + size;
        emit({{"phase", "file"}, {"done", rows_}, {"total", total_}, {"failed", failed_count_}, {"bytes", sum}});
        ++ok_;
        bytes_ = sum;
        // Cleared so that a following row without its own ▶ line does not inherit this file's
        // name, path or size.
        name_.clear();
        rel_.clear();
        size_ = 0;
    } else if (starts_with(text, "✗")) {
        std::string_view rest = text.substr(std::string_view("✗").size());
        if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::string name;
        std::string reason;
        // The row pads the name it started; a name with blanks is only whole when taken from there.
        if (!name_.empty() && starts_with(rest, name_) &&
            (rest.size() == name_.size() || rest[name_.size()] == ' ')) {
            name = name_;
            // Two words stand between the name and the reason; the branch below skips three, the
            // name included.
            reason = join_words(words(rest.substr(name_.size())), 2);
        } else {
            const auto w = words(rest);
            name = w.empty() ? std::string() : std::string(w[0]);
            reason = join_words(w, 3);
        }
        failed_.push_back(name);
        details_.push_back({{"name", name}, {"rel", rel_}, {"reason", reason}});
        record_current("");
        ++rows_;
        ++failed_count_;
        emit({{"phase", "file"}, {"done", rows_}, {"total", total_}, {"failed", failed_count_}});
        name_.clear();
        rel_.clear();
        size_ = 0;
    } else if (starts_with(text, "清单: ")) {
        const std::string path(lumivor::trim_unicode(text.substr(std::string_view("清单: ").size())));
        const fs::path parent = fs::path(path).parent_path();
        // A bare file name has no parent and a root is its own parent; neither tells a destination
        // folder, so the line is dropped.
        if (parent.empty() || parent == fs::path(path)) return;
        // The manifest of this export: a second export into one folder gets export-manifest_1.json.
        manifest_ = path;
        actual_dest_ = parent.string();
    } else if (starts_with(text, "{")) {
        // Why the export was refused before its first file: the class tells a card from a place.
        const auto verdict = nlohmann::json::parse(text, nullptr, false);
        if (verdict.is_object() && verdict.contains("ok") && verdict["ok"] == false && verdict.contains("kind") &&
            verdict["kind"].is_string() && verdict.contains("error") && verdict["error"].is_string()) {
            refusal_kind_ = verdict["kind"].get<std::string>();
            refusal_message_ = verdict["error"].get<std::string>();
        }
    } else if (starts_with(text, "⚠ 导出清单没写成")) {
        // The files are there all the same; only the manifest is missing.
        if (actual_dest_.empty()) actual_dest_ = dest_;
    }
}

// "count" includes the failures: three ✓ rows and one ✗ row give "ok" 3 and "count" 4.
// "actual_dest" stays empty until a manifest line or the warning about a missing manifest has been
// read.
nlohmann::json ExportLines::outcome() const {
    nlohmann::json out = {{"ok", ok_},           {"count", rows_}, {"bytes", bytes_},
                          {"failed", failed_},   {"failed_detail", details_}, {"dest", dest_},
                          {"actual_dest", actual_dest_}, {"manifest", manifest_}, {"copied", copied_},
                          {"renamed", renamed_}};
    if (!refusal_kind_.empty()) {
        out["kind"] = refusal_kind_;
        out["message"] = refusal_message_;
    }
    return out;
}

lumivor::Result<nlohmann::json> run_export(const std::string& engine, const std::string& session, const std::string& dest,
                                           const std::vector<std::string>& names, ExportRecord& record,
                                           EngineRegistry& registry, const EngineEventSink& emit) {
    if (auto bad = unwritable_name(names)) return lumivor::fail(unwritable_name_text(*bad));
    // Declared out here so that the list file outlives the engine run and is removed on every
    // return. An empty selection writes no list and passes the word "cleaned".
    std::optional<ListFile> list;
    std::string files = "cleaned";
    if (!names.empty()) {
        std::string error;
        list.emplace(ListFile::write("lumivor-export", names, error));
        if (!error.empty()) return lumivor::fail("写导出清单失败：" + error);
        files = "@" + list->path();
    }
    int err = 0;
    const auto started = std::chrono::steady_clock::now();
    auto run = registry.start(engine_request(engine, {"export", "--session", session, "--files", files, "--dest", dest}),
                              EngineRegistry::Kind::export_files, nullptr, err);
    if (!run) {
        if (err == EBUSY) return lumivor::fail("正在恢复文件，请等这一次结束后再试。");
        return lumivor::fail("启动导出失败：" + lumivor::error_text(err));
    }
    {
        // Has to be filled before the first line is read, because record_current drops names while
        // pid is 0.
        std::lock_guard<std::mutex> lock(record.mutex);
        // The destination is known now, so a quit in the middle of a file can remove that file.
        record.run = ExportRun{dest, "", run->pid(), run};
    }
    ExportLines lines(dest, record, emit);
    std::string err_bytes;
    LineSplitter out_lines(kMaxLine);
    const platform::Fd out = run->take_output();
    const platform::Fd err_pipe = run->take_error();
    const std::function<void(std::string&&)> on_line = [&](std::string&& l) {
        // Lines that are not UTF-8 are dropped whole: their text would end up in JSON values,
        // which the library by default refuses to dump.
        if (lumivor::valid_utf8(l)) lines.line(l);
    };
    // Both streams are drained together, since an engine blocked on a full error pipe would never
    // finish its output.
    platform::drain_streams(out, err_pipe, -1, [&](int stream, const char* bytes, size_t size) {
        if (stream == 2) {
            // Past the limit the bytes are still read, only no longer kept.
            if (err_bytes.size() < kMaxErr) err_bytes.append(bytes, std::min(size, kMaxErr - err_bytes.size()));
        } else if (size == 0) {
            // Hands on a last line that came without a line break.
            out_lines.finish(on_line);
        } else {
            out_lines.feed(bytes, size, on_line);
        }
    });
    run->wait_for_end(-1);
    // The recovery's own time: the page may take its answer later than this, and that is not the
    // recovery's.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::optional<platform::ExitStatus> status = run->collect();
    registry.finished(run);
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        // The record may already have been emptied by stop_export or, after finished(), hold a
        // newer export; only this run's own entry is cleared.
        if (record.run.run == run) record.run = ExportRun{};
    }
    if (!status) return lumivor::fail("等待导出结束失败：" + lumivor::error_text(ECHILD));
    nlohmann::json outcome = lines.outcome();
    // A nonzero exit code is still a successful result here; the caller reads "code", "kind" and
    // the failures to judge it.
    outcome["code"] = status->code;
    outcome["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    outcome["stderr"] = lumivor::valid_utf8(err_bytes) ? std::string(lumivor::trim_unicode(err_bytes)) : std::string();
    return outcome;
}

void remove_partial_export_file(const ExportRun& copy) {
    const std::string& name = copy.current_file;
    if (copy.dest_dir.empty() || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos)
        return;
    platform::Fd folder;
    if (platform::open_folder(copy.dest_dir, folder) != 0) return;
    // What the stopped export left: gone when it can be; a part that stays has a temporary name that no
    // finished export ever takes.
    (void)platform::remove_regular_file(folder.get(), salvor::export_temp_name(name));
}

// Taking the copy and emptying the record in one locked step means that a second call finds
// nothing to do. The kill and the wait run without the lock, so run_export can go on to its own
// cleanup.
void stop_export(ExportRecord& record) {
    ExportRun copy;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.run.pid == 0) return;
        copy = record.run;
        record.run = ExportRun{};
    }
    if (!copy.run) return;
    copy.run->kill_tree();
    copy.run->wait_for_end(20 * 50);
    // Comes after the wait, so that the engine is normally no longer writing the file being
    // removed.
    remove_partial_export_file(copy);
}

}  // namespace shell
