/*
 * Keeps a four-line text record of the running engine scan on disk, written at one end and parsed
 * leniently at the other. Writing replaces the record whole; removing and the start-up check both
 * go through the same reader and the same pid parser, so they agree on what a damaged record
 * means. No state is held in memory: the file is all that these functions share.
 */
#include "shell/runner/scanlock.h"

#include <filesystem>
#include <vector>

#include "base/decimal.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/process.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Up to four lines, each trimmed; a CR before the LF belongs to the line end.
std::vector<std::string> lock_lines(const std::string& text) {
    // A final LF opens no further line, but an empty line between two LFs counts: "12\nd\nr\n\n"
    // gives "12", "d", "r" and "", so a missing session keeps its place as the fourth field.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size() && lines.size() < 4) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(lumivor::trim_unicode(line));
        start = end + 1;
    }
    return lines;
}

// Returns 0 for a pid that can't be used. One leading plus is accepted, so "+12" gives 12, while
// "++12" gives 0.
uint32_t lock_pid(const std::vector<std::string>& lines) {
    if (lines.empty()) return 0;
    std::string_view text = lines[0];
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return 0;
    return uint32_t(lumivor::parse_decimal(text, false, UINT32_MAX).value_or(0));
}

// An unreadable file and invalid UTF-8 both clear `ok`, and both callers then leave the file in
// place.
std::string read_lock(const std::string& data_dir, bool& ok) {
    std::string text;
    ok = !platform::read_file_head(scan_lock_path(data_dir), 1 << 16, text) && lumivor::valid_utf8(text);
    return text;
}

}  // namespace

std::string scan_lock_path(const std::string& data_dir) { return (fs::path(data_dir) / "scan.lock").string(); }

void write_scan_lock(const std::string& data_dir, pid_t pid, const std::string& device, const std::string& run_root,
                     const std::optional<std::string>& session) {
    // Replaced, never written through: a link in its place leads nowhere.
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    const std::string text =
        std::to_string(pid) + "\n" + device + "\n" + run_root + "\n" + session.value_or("") + "\n";
    // Without the record a scan still runs; only the next start would not know of it if this shell died.
    (void)platform::replace_file(data_dir, ".scan.lock." + std::to_string(platform::own_process_id()) + ".tmp",
                                 "scan.lock", text);
}

void remove_scan_lock(const std::string& data_dir, pid_t pid) {
    bool ok = false;
    const std::string text = read_lock(data_dir, ok);
    if (!ok || lock_pid(lock_lines(text)) != uint32_t(pid)) return;
    std::error_code ec;
    fs::remove(scan_lock_path(data_dir), ec);
}

std::optional<std::string> check_stale_scan_lock(const std::string& data_dir) {
    bool ok = false;
    const std::string text = read_lock(data_dir, ok);
    if (!ok) return std::nullopt;
    std::error_code ec;
    // Deleted before the pid is looked at, so one lock is reported at most once.
    fs::remove(scan_lock_path(data_dir), ec);
    if (text.empty()) return std::nullopt;
    const std::vector<std::string> lines = lock_lines(text);
    const uint32_t pid = lock_pid(lines);
    // An empty line counts as missing, as the session line is until a session is known.
    auto field = [&](size_t i, const char* missing) {
        return i < lines.size() && !lines[i].empty() ? lines[i] : std::string(missing);
    };
    if (pid != 0 && platform::process_exists(pid_t(pid))) return std::nullopt;
    return "pid=" + std::to_string(pid) + " 盘=" + field(1, "(未知)") + " 根=" + field(2, "(未知)") +
           " 会话=" + field(3, "(未建立)");
}

}  // namespace shell
