/*
 * Turns the end of a PhotoRec run into what the user sees and what is kept on disk. finish_scan
 * drives it: it finds the carving folders, prints how the engine ended, optionally hashes the card
 * again, lists the products, updates session.json and writes scan-report.json. The helpers feed
 * one another: collect_products gives the list that kind_totals sums for the console and
 * scan_report_json writes out, while source_verdict compares the two hashes. The product list is
 * gathered once, so console, session and report agree on counts and bytes. In a session the
 * reserve is shrunk before either JSON file is written.
 */
#include "engine/scan/scanreport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/errortext.h"
#include "base/exitcodes.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "engine/base/atomicio.h"
#include "engine/base/jsonutil.h"
#include "engine/base/console.h"
#include "engine/scan/photorec.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

// Returns the value with its quotes, ready to stand as JSON; quoting the result again would break
// the report.
std::string json_quoted(std::string_view s) { return fmt::format("\"{}\"", json_escape(s)); }

// 32 * 1048576 = 33554432 bytes, handed to shrink_reserve before the closing files are written.
constexpr uint64_t kReserveGiveBack = 32ull << 20;

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

// The result is the key by which kind_totals groups, so case is folded: "f1.JPG" and "f2.jpg" both
// give "jpg". Only the last extension counts, so "a.tar.gz" gives "gz".
std::string product_kind(std::string_view name) {
    // The extension as a path sees it: after the last dot, unless that dot starts the name.
    size_t dot = name.rfind('.');
    // "f123", ".jpg" and "f123." all end here: no dot, a dot that starts the name, nothing after
    // the dot.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "unknown";
    return lumivor::ascii_lower(name.substr(dot + 1));
}

// Lists the plain files directly inside each folder, without descending further. A folder that
// can't be opened or listed adds nothing and raises no error, so an empty result doesn't prove
// that the folders were empty. The order of dirs doesn't affect the order of the result.
std::vector<Product> collect_products(const std::vector<fs::path>& dirs) {
    std::vector<Product> all;
    for (const auto& dir : dirs) {
        // Her earlier carving folders are hers to change while root lists them: each entry is looked at
        // once, beneath the folder held open and without following a link, so neither a link nor one
        // swapped in between two looks leads root to a file she may not see.
        platform::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) continue;
        // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate
        // lets folder keep its own, which fstatat below still needs. If duplicating fails,
        // fdopendir gets -1 and returns null, and the folder is skipped.
        DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
        if (!listing) continue;
        std::vector<Product> here;
        while (const dirent* e = ::readdir(listing)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // An entry that vanished since readdir named it is passed over; the rest of the folder
            // is still listed.
            if (::fstatat(folder.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Only what PhotoRec writes, plain files: a FIFO, a device or a socket under a product's name
            // is none, whatever its name says.
            if (!S_ISREG(st.st_mode)) continue;
            // Files left out here are missing from every later figure too: the totals by kind, the
            // session summary and the report.
            if (is_photorec_own_file(name) || is_embedded_thumbnail(name)) continue;
            here.push_back(Product{dir / name, name, dir.filename().string(), product_kind(name), uint64_t(st.st_size)});
        }
        ::closedir(listing);
        // readdir hands out entries in no set order, so they are sorted to make the listing
        // repeatable.
        std::stable_sort(here.begin(), here.end(), [](const Product& a, const Product& b) { return a.path < b.path; });
        for (auto& p : here) all.push_back(std::move(p));
    }
    // fs::path orders component by component, each compared as bytes: recovered/f9.jpg comes before
    // recovered.1/f1.jpg, and recovered.10 before recovered.2.
    std::stable_sort(all.begin(), all.end(), [](const Product& a, const Product& b) { return a.path < b.path; });
    return all;
}

// Adds up count and bytes for each kind. Files of 100 and 50 bytes of kind "jpg" and one of 70 of
// kind "cr2" give cr2 (1, 70), then jpg (2, 150); the map's order puts cr2 first.
std::vector<KindTotal> kind_totals(const std::vector<Product>& products) {
    std::map<std::string, KindTotal> by_kind;  // std::string orders as unsigned bytes
    for (const auto& p : products) {
        auto& k = by_kind[p.kind];
        k.kind = p.kind;
        ++k.count;
        k.bytes += p.size;
    }
    std::vector<KindTotal> out;
    for (auto& [_, k] : by_kind) out.push_back(k);
    return out;
}

// Changed needs two hashes that differ. A missing one, whether hashing was skipped or failed,
// gives Unverified, so a failed read is not reported as a write to the card.
SourceVerdict source_verdict(const std::optional<std::string>& before, const std::optional<std::string>& after) {
    if (!before || !after) return SourceVerdict::Unverified;
    return *before == *after ? SourceVerdict::Ok : SourceVerdict::Changed;
}

const char* verdict_name(SourceVerdict v) {
    switch (v) {
    case SourceVerdict::Ok: return "ok";
    case SourceVerdict::Changed: return "changed";
    // Leaves the switch for the return below, which also covers a value outside the enum.
    case SourceVerdict::Unverified: break;
    }
    return "unverified";
}

// Builds the report by hand in a fixed key order. Optional fields without a value become null
// rather than being dropped, so every key is present in each report.
std::string scan_report_json(const ScanReport& r) {
    std::string s = "{\n";
    // Inserts value as it stands, so the caller must pass finished JSON: quoted and escaped text,
    // a number, true, false or null. It also ends each line with a comma, so it can't write the
    // last member.
    auto member = [&](std::string_view key, const std::string& value) {
        s += fmt::format("  \"{}\": {},\n", key, value);
    };
    member("tool", "\"salvor\"");
    member("started_at", json_quoted(r.started_at));
    member("session_id", json_str_or_null(r.session_id));
    member("fingerprint", json_str_or_null(r.fingerprint));
    member("device", json_quoted(r.device));
    member("device_bytes", std::to_string(r.device_bytes));
    member("engine", json_quoted(r.engine));
    member("elapsed_sec", lumivor::fixed_decimal(r.elapsed_sec, 3));
    member("resumed", boolean(r.resumed));
    member("total_elapsed_sec", lumivor::fixed_decimal(r.total_elapsed_sec, 3));
    member("exit_code", r.exit_code ? std::to_string(*r.exit_code) : "null");
    member("canceled", boolean(r.canceled));
    member("engine_forced_finish", boolean(r.engine_forced_finish));
    member("cancel_point_percent", lumivor::fixed_decimal(r.cancel_point_percent, 2));
    member("stop_sector", r.stop_sector ? std::to_string(*r.stop_sector) : "null");
    member("progress_fallback_used", boolean(r.progress_fallback_used));
    member("leftover_engine_processes", std::to_string(r.leftover_engine_processes));
    member("hash_before", json_str_or_null(r.hash_before));
    member("hash_after", json_str_or_null(r.hash_after));
    member("source_readonly", std::string("\"") + verdict_name(r.source_readonly) + "\"");
    // Three states: null means that no comparison was made, which a reader must not take for
    // false.
    member("source_readonly_ok", r.source_readonly == SourceVerdict::Ok        ? "true"
                                 : r.source_readonly == SourceVerdict::Changed ? "false"
                                                                               : "null");
    member("log_path", json_quoted("engine/" + r.log_name));
    // The first entry of recovered_dirs on its own, or null when there are no folders.
    member("recovered_dir",
           r.recovered_dirs.empty() ? std::string("null") : json_quoted(r.recovered_dirs.front()));
    std::string dirs = "[";
    for (size_t i = 0; i < r.recovered_dirs.size(); ++i) {
        if (i) dirs += ", ";
        dirs += json_quoted(r.recovered_dirs[i]);
    }
    member("recovered_dirs", dirs + "]");
    s += "  \"files\": [\n";
    for (size_t i = 0; i < r.files.size(); ++i) {
        const auto& f = r.files[i];
        // With three files, the entries at 0 and 1 get a comma and the one at 2 gets none. With no
        // files the loop writes nothing and the array stays valid and empty.
        s += fmt::format("    {{\"name\": {}, \"dir\": {}, \"size\": {}, \"kind\": {}}}{}\n", json_quoted(f.name),
                         json_quoted(f.dir), f.size, json_quoted(f.kind), i + 1 < r.files.size() ? "," : "");
    }
    s += "  ],\n";
    member("total_files", std::to_string(r.total_files));
    member("total_bytes", std::to_string(r.total_bytes));
    member("unreadable_places", std::to_string(r.unreadable_places));
    member("cut_short", boolean(r.cut_short));
    // Written without member because the last key must not be followed by a comma. A new field
    // belongs above this line.
    s += fmt::format("  \"card_gone\": {}\n}}\n", boolean(r.card_gone));
    return s;
}

std::string unreadable_places_text(uint64_t places) {
    return fmt::format("卡上有 {} 处读不出来（多半是坏块），扫描跳过了这些地方，接着往下读了；那里的照片可能不完整", places);
}

// Name, count and size are padded to 8, 4 and 10 so that the lines form columns; a count of 12 is
// printed with two spaces before it.
std::string kind_line(const KindTotal& k) {
    return fmt::format("      {} {:>4} 个  {:>10}", lumivor::pad_chars(shown_name(k.kind), 8), k.count, human_size(k.bytes));
}

namespace {

// The byte of the card from which a stopped run left it unread, a little before where PhotoRec's screen
// last stood, whose break point may lie behind it; nothing when it read to the end.
std::optional<uint64_t> unread_from(const PhotoRecRun& run, uint64_t device_bytes) {
    constexpr uint64_t kMargin = 16 << 20;
    // Without a sector total there is no position to scale, so the whole card counts as unread.
    if (run.total_sectors == 0) return 0;
    if (run.sector >= run.total_sectors) return std::nullopt;
    // Scales by ratio, so no sector size is assumed; long double keeps the product from
    // overflowing 64 bits. For 32000000000 bytes stopped at sector 31250000 of 62500000, at is
    // 16000000000 and the result 15983222784.
    const auto at = static_cast<uint64_t>(static_cast<long double>(device_bytes) * run.sector / run.total_sectors);
    // The values are unsigned: a stop within the first 16 MiB must give 0, as subtracting would
    // wrap to a huge offset.
    return at > kMargin ? at - kMargin : 0;
}

}  // namespace

// Runs once PhotoRec has ended and returns the program's exit code. Failures to hash, to update
// session.json or to write the report are printed and the wrap-up goes on; they don't change the
// exit code.
int finish_scan(const WrapUp& w, const PhotoRecRun& run) {
    // A session's folder is its run folder. Shown by its path, used through the held folder.
    const fs::path here = w.run_folder_fd >= 0 ? fs::path(platform::held_path(w.run_folder_fd)) : w.run_folder;
    // The carving folders: the session's own list, else the folder PhotoRec wrote last.
    std::vector<fs::path> dirs;
    if (w.session) dirs = find_recovered_dirs(here);
    // Used without a session or when its list is empty. Only the last path component is kept and
    // put under here, so this folder too is reached through the held one.
    if (dirs.empty() && run.newest_recovered) dirs.push_back(here / run.newest_recovered->filename());

    const bool stopped_early = run.canceled || run.cut_short.has_value();
    // A run that wasn't stopped early counts as 100 even if the last sector seen on the screen was
    // lower.
    const double point = stopped_early ? progress_percent(run.sector, run.total_sectors) : 100.0;

    out_line(fmt::format("\n[3/5] 引擎退出: exit={} 取消={} 耗时 {}s 残留引擎进程={}\n",
                         run.exit_code ? fmt::format("Some({})", *run.exit_code) : std::string("None"),
                         run.canceled ? "true" : "false", lumivor::fixed_decimal(run.elapsed_sec, 2), run.leftover));
    if (run.engine_forced_finish) out_line("      引擎收尾: 已到 100% 后自己没退出（停在菜单），由本工具主动结束进程");
    out_line(std::string("      进度解析: ") +
             (run.estimate_mode ? "曾降级为估算模式（引擎界面解析失败）" : "精确（引擎屏幕解析）"));
    if (run.canceled)
        out_line(fmt::format("      取消点: {}%（{}/{} 扇区，已找到 {} 个文件）", lumivor::fixed_decimal(point, 1), run.sector,
                             run.total_sectors, run.files_found));
    if (run.cut_short) err_line("      ⚠ 扫描没有跑完: " + *run.cut_short);
    if (run.unreadable_places > 0) err_line("      ⚠ " + unreadable_places_text(run.unreadable_places));
    // A timeout of 0 turns this warning off. Reaching the limit has no effect on the exit code
    // here.
    if (w.timeout.count() != 0 && run.elapsed_sec >= static_cast<double>(w.timeout.count()))
        out_line("      ⚠ 达到超时上限");

    std::optional<std::string> hash_after;
    // Reading the whole card again is pointless without an earlier hash to compare with, so both
    // conditions are needed.
    if (w.verify && w.hash_before) {
        out_line("\n[4/5] 扫描后整盘哈希…\n");
        const auto t = std::chrono::steady_clock::now();
        auto h = hash_device(w.device, false);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (h) {
            out_line(fmt::format("      sha256={}  ({} 字节，耗时 {}s)", h->hex, h->bytes, lumivor::fixed_decimal(secs, 2)));
            hash_after = h->hex;
        } else {
            // hash_after stays empty, which makes the verdict Unverified.
            err_line("      哈希失败: " + h.error());
        }
    } else {
        out_line("\n[4/5] 跳过扫描后哈希\n");
    }
    const std::optional<std::string> before_hex =
        w.hash_before ? std::optional<std::string>(w.hash_before->hex) : std::nullopt;
    SourceVerdict verdict = source_verdict(before_hex, hash_after);
    switch (verdict) {
    case SourceVerdict::Ok: out_line("      只读验证: 扫描前后哈希一致 ✓（源盘零写入）"); break;
    case SourceVerdict::Unverified:
        out_line("      只读验证: 未验证（本次未做扫描前后整盘哈希，不代表源盘被写入）");
        break;
    case SourceVerdict::Changed: out_line("      只读验证: 哈希不一致 ✗（源盘被写入！）"); break;
    }

    out_line("\n[5/5] 恢复产物清单…\n");
    std::vector<Product> products = collect_products(dirs);
    uint64_t total_bytes = 0;
    for (const auto& p : products) total_bytes += p.size;
    for (const auto& k : kind_totals(products)) out_line(kind_line(k));
    out_line(fmt::format("      合计 {} 个文件，{}", products.size(), human_size(total_bytes)));
    for (const auto& d : dirs) out_line("      目录: " + shown_name((w.run_folder / d.filename()).string()));

    if (w.session) {
        // Has to come before session.json and the report are written, since both use the room it
        // frees.
        if (uint64_t freed = shrink_reserve(here, kReserveGiveBack); freed > 0)
            out_line("      释放预留 " + human_size(freed) + " 用于写报告");
        RunSummary summary{w.photorec, run.elapsed_sec, run.canceled, products.size(), total_bytes};
        // The unread offset is passed only for a run that was canceled or cut short.
        auto written = write_session_json(here, w.session->session_id, w.session->identity,
                                          w.session->organize_flow, summary, CarvingLog{run.log_path, run.log_from},
                                          stopped_early ? unread_from(run, w.device_bytes) : std::nullopt);
        if (!written) err_line("      更新 session.json 失败: " + written.error());
    }

    ScanReport r;
    r.started_at = lumivor::local_timestamp();
    if (w.session) {
        r.session_id = w.session->session_id;
        r.fingerprint = w.session->identity.fingerprint;
    }
    r.device = w.device;
    r.device_bytes = w.device_bytes;
    r.engine = w.photorec;
    r.elapsed_sec = run.elapsed_sec;
    r.resumed = w.resumed;
    // elapsed_sec covers this run alone; the total adds earlier runs, so 120.5 s before and 30 s
    // now give 150.5.
    r.total_elapsed_sec = w.earlier_elapsed_sec + run.elapsed_sec;
    r.exit_code = run.exit_code;
    r.canceled = run.canceled;
    r.engine_forced_finish = run.engine_forced_finish;
    r.cancel_point_percent = point;
    // Left unset after a full run, so the report shows null instead of a sector.
    if (stopped_early) r.stop_sector = run.sector;
    r.progress_fallback_used = run.estimate_mode;
    r.leftover_engine_processes = run.leftover;
    r.hash_before = before_hex;
    r.hash_after = hash_after;
    r.source_readonly = verdict;
    r.log_name = run.log_path.filename().string();
    for (const auto& d : dirs)
        if (!d.filename().empty()) r.recovered_dirs.push_back(d.filename().string());
    // The count must be read before products is moved into the report below.
    r.total_files = products.size();
    r.total_bytes = total_bytes;
    r.cut_short = run.cut_short.has_value();
    r.card_gone = run.card_gone;
    r.unreadable_places = run.unreadable_places;
    r.files = std::move(products);

    const fs::path report_path = w.run_folder / "scan-report.json";
    // Written through the held folder, while both messages name the path the user knows.
    if (auto ec = write_file_atomic(here / "scan-report.json", scan_report_json(r)))
        err_line(fmt::format("      写报告失败: {} ({})", lumivor::error_text(ec), report_path.string()));
    else
        out_line("      报告: " + report_path.string());

    if (w.session) {
        out_line("\n会话: " + w.session->folder.string() + "\n");
        out_line("导出: salvor export --session \"" + w.session->folder.string() + "\" --files all --dest <目标目录>");
    }

    // A canceled run still counts as done. Only a changed card or a run that was cut short makes
    // the command fail.
    if (verdict == SourceVerdict::Changed || run.cut_short) return lumivor::kExitFailed;
    return lumivor::kExitDone;
}

}  // namespace salvor
