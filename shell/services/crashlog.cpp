#include "shell/services/crashlog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sysinfo.h"

namespace shell {

using nlohmann::json;

namespace {

constexpr size_t kReportsShown = 3;
constexpr size_t kMaxReportLine = 64 * 1024;
// A report holds its core dump, which apport keeps to the size of the process's memory; past this it
// is no report of ours, and reading on would only keep the problem log waiting.
constexpr uint64_t kMaxReportBytes = 1ull << 30;
constexpr uint64_t kMaxJournalOutput = 4ull << 20;
constexpr std::array<std::string_view, 5> kReportFields = {"ProblemType:", "Date:", "ExecutablePath:", "Signal:",
                                                           "Title:"};

// The window's name, or the engine's as a whole word: a crash of salvor is as much the product's as one
// of the window (systemd-coredump names it "core.salvor.…", apport "_usr_bin_salvor.…", the journal
// "(salvor)"), while a word that merely holds those letters is not.
bool mentions_product(std::string_view text) {
    const std::string lower = lumivor::ascii_lower(text);
    if (lower.find("lumivor") != std::string::npos) return true;
    auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    constexpr std::string_view kEngine = "salvor";
    for (size_t at = lower.find(kEngine); at != std::string::npos; at = lower.find(kEngine, at + 1)) {
        const size_t end = at + kEngine.size();
        if ((at == 0 || !word_char(lower[at - 1])) && (end == lower.size() || !word_char(lower[end]))) return true;
    }
    return false;
}

bool invisible(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) ||
           (c >= 0xe0000 && c <= 0xe007f);
}

// Text someone else may have written (a report another user put in the shared crash folder, a line
// anyone may send to the journal) as the problem log shows it. Support reads the log in terminals and
// pastes it into web pages: a control or a direction mark that would rewrite what is seen there is shown
// as [U+XXXX], and the characters HTML gives a meaning to are escaped. With `lines`, line breaks stay,
// and every line after the first is indented, so that none can pass for a heading of the log.
std::string visible_text(std::string_view bytes, bool lines = false) {
    return lumivor::rewrite_code_points(bytes, [lines](char32_t c, std::string& out) {
        if (lines && c == '\n') {
            out += "\n  ";
            return;
        }
        switch (c) {
            case '&': out += "&amp;"; return;
            case '<': out += "&lt;"; return;
            case '>': out += "&gt;"; return;
            case '"': out += "&quot;"; return;
            case '\'': out += "&#39;"; return;
            default: break;
        }
        if (invisible(c)) {
            char code[16];
            std::snprintf(code, sizeof code, "[U+%04X]", unsigned(c));
            out += code;
        } else {
            lumivor::append_utf8(out, c);
        }
    });
}

struct Hit {
    std::string name;  // as listed
    std::string path;
};

// apport's reports (*.crash) and systemd-coredump's core files (core.*) whose names hold the product.
std::vector<Hit> find_reports(const std::vector<std::string>& folders) {
    std::vector<Hit> hits;
    for (const std::string& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if ((name.ends_with(".crash") || name.starts_with("core.")) && mentions_product(name))
                hits.push_back({std::string(name), folder + "/" + std::string(name)});
        }
        ::closedir(dir);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.name > b.name; });
    return hits;
}

void describe_report(const Hit& hit, std::string& out) {
    out += "\n=== " + visible_text(hit.name) + "\n";
    if (!hit.name.ends_with(".crash")) {
        out += "(systemd-coredump 的核心转储，内容不附带；调用栈见下方系统日志)\n";
        return;
    }
    // A report carries its whole core dump; it is read line by line, never as a whole, and no further
    // than the fields wanted or the cap.
    platform::Fd file;
    int err = platform::open_file_no_link(hit.path, UINT64_MAX, file);
    std::array<bool, kReportFields.size()> seen{};
    size_t kept = 0;
    struct stat st {};
    // The crash folder is open to every user: a report of her programs is hers, or root's for the
    // engine root ran; anyone else's may say anything.
    if (!err && ::fstat(file.get(), &st) == 0 && st.st_uid != ::getuid() && st.st_uid != 0)
        out += "(这份报告属于另一个用户（uid " + std::to_string(st.st_uid) + "），可能是别人放的，内容仅供参考)\n";
    if (!err) {
        platform::LineReader lines(std::move(file), kMaxReportLine, kMaxReportBytes);
        while (kept < kReportFields.size()) {
            const auto line = lines.next();
            if (!line) break;
            const std::string_view t = lumivor::trim_unicode(*line);
            for (size_t i = 0; i < kReportFields.size(); ++i) {
                if (!seen[i] && t.starts_with(kReportFields[i])) {
                    out += visible_text(t) + "\n";
                    seen[i] = true;
                    ++kept;
                    break;
                }
            }
        }
        err = lines.error();
    }
    if (err == EFBIG)
        out += "(崩溃报告超过 1 GB，只读了开头 1 GB)\n";
    else if (err)
        out += "(读不到崩溃报告：" + std::generic_category().message(err) + ")\n";
    else if (kept == 0)
        out += "(崩溃报告存在但没有可识别字段)\n";
}

std::string journal_time(const json& entry) {
    auto it = entry.find("__REALTIME_TIMESTAMP");
    if (it == entry.end() || !it->is_string()) return "?";
    const auto micros = lumivor::parse_decimal(it->get<std::string>(), false);
    if (!micros) return "?";
    const std::time_t secs = std::time_t(*micros / 1000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// journalctl writes a field that is not UTF-8 as an array of its bytes.
std::string journal_text(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return {};
    if (it->is_string()) return lumivor::utf8_lossy(it->get<std::string>());
    std::string bytes;
    if (it->is_array())
        for (const json& b : *it)
            if (b.is_number_unsigned()) bytes += char(b.get<unsigned>() & 0xFF);
    return lumivor::utf8_lossy(bytes);
}

struct Query {
    const char* heading;  // nullptr: none
    std::vector<std::string> args;
    const char* label;    // after the time of each entry
    const char* none;
};

const std::vector<Query>& queries() {
    static const std::vector<Query> q = {
        {nullptr,
         {"-n", "40", "SYSLOG_IDENTIFIER=systemd-coredump"},
         "  systemd-coredump",
         "(最近 40 条崩溃转储记录里没有 lumivor 或 salvor 相关记录)"},
        {"--- 内存耗尽 (OOM) ---",
         {"-k", "-n", "20", "--grep", "Out of memory|oom-kill"},
         "  oom",
         "(最近 20 条内存耗尽记录里没有 lumivor 或 salvor：内存这条可以排除)"},
        {"--- 访问控制拦截 (AppArmor/SELinux) ---",
         {"-n", "40", "--grep", "apparmor=\"DENIED\"|avc: +denied"},
         "  denied",
         "(最近 40 条访问控制拦截记录里没有 lumivor 或 salvor；第三方安全软件的拦截不写这里)"},
    };
    return q;
}

void journal_part(const CrashSources& sources, std::string& out) {
    const auto journalctl = platform::find_program("journalctl");
    if (!journalctl) {
        out += "(读事件日志失败：" + std::string(std::strerror(ENOENT)) + ")\n";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sources.journal_timeout_ms);
    for (const Query& q : queries()) {
        if (q.heading) out += std::string(q.heading) + "\n";
        std::vector<std::string> argv = {*journalctl, "--no-pager", "-q", "-o", "json"};
        argv.insert(argv.end(), q.args.begin(), q.args.end());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            out += "(读事件日志失败：超时)\n";
            return;
        }
        // A journal that hangs (a stuck disk, a huge journal) must not hold the problem log forever.
        const auto run = platform::run_helper(argv, kMaxJournalOutput, int(left.count()));
        if (run.spawn_error) {
            out += "(读事件日志失败：" + std::string(std::strerror(run.spawn_error)) + ")\n";
            return;
        }
        if (run.timed_out) {
            out += "(读事件日志失败：超时)\n";
            return;
        }
        size_t shown = 0;
        std::string_view rest(run.out);
        while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            const json entry = json::parse(rest.substr(0, nl), nullptr, false);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (!entry.is_object()) continue;
            const std::string message = journal_text(entry, "MESSAGE");
            if (!mentions_product(message)) continue;
            out += "=== " + journal_time(entry) + q.label + "\n" + visible_text(message, true) + "\n\n";
            ++shown;
        }
        if (shown == 0) out += std::string(q.none) + "\n";
    }
}

}  // namespace

CrashSources system_crash_sources() { return {platform::crash_report_folders(), 15000}; }

std::string build_problem_log(const CrashSources& sources) {
    const platform::MemoryStatus mem = platform::memory_status();
    std::string out = "物理内存 " + std::to_string(mem.total_bytes / 1048576) + " MB，导出时已用 " +
                      std::to_string(mem.used_percent) + "%\n";
    const std::vector<Hit> hits = find_reports(sources.folders);
    out += "崩溃报告命中 " + std::to_string(hits.size()) + " 条（文件名含 lumivor 或 salvor）\n";
    if (hits.empty()) out += "（没有崩溃报告：要么没崩过，要么进程是被要求退出的）\n";
    for (size_t i = 0; i < hits.size() && i < kReportsShown; ++i) describe_report(hits[i], out);
    out += "\n=== 系统日志（journalctl：崩溃转储、内存耗尽、访问拦截，含 lumivor 或 salvor 的最近记录）\n";
    journal_part(sources, out);
    return out;
}

}  // namespace shell
