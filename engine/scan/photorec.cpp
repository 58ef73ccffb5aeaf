// What PhotoRec 7.1 (Debian's testdisk package) does when run as
//   photorec /log /logname <run>/engine/photorec.log /d <run>/recovered /cmd <device> search
// on a pseudo-terminal of 60 x 120 with TERM=vt100, as observed on FAT32 and unpartitioned images:
//
// - Output folders: the first is recovered.1 (never plain "recovered"), then recovered.2, ... Products
//   are f<sector, 7+ digits>.<ext>; report.xml lists each finished file with the byte where it began
//   on the card, buffered (empty while running). With "search" alone the whole partition is carved: files that were never deleted come
//   back too. On a disk with a partition table, plain "search" carves the first partition only (not
//   the whole disk); "<n>,search" picks partition n.
// - It exits by itself in /cmd mode once the search is done (exit 0); it does not stay in a menu. Its
//   last screen is cleared (ESC [H ESC [J, cursor to row 60), so the final emulated screen is blank.
// - Screens: a header, "Disk <path> - <size> (RO)", the partition line, "  Stop  " (reverse video, no
//   brackets), then from row 10:
//     "Pass 0 - Reading sector     304980/8388608, 3/10 headers found"   (finds the block size; stops
//                                                 after 10 headers, or reads the whole disk when the
//                                                 card holds fewer: then the percentage runs to ~100
//                                                 twice, once per pass)
//     "Destination <run>/recovered", then "Pass 1 - Reading sector    1816832/67108864, 12 files found"
//     "Elapsed time 0h00m01s - Estimated time to completion 0h00m35"
//     "jpg: 12 recovered"
//   The count stands after a blank ("12 files found"). The line is repainted about once a second by
//   moving the cursor (ESC [11;27H) and writing only the changed digits.
// - Log: "Analyse", "Pass 0 (blocksize=512) STATUS_FIND_OFFSET", "Pass 1 (blocksize=N)
//   STATUS_EXT2_OFF", one line per carved file, "Pass 1 +N files", and "PhotoRec exited normally." at
//   the end. The log is written in pieces, not line by line.
// - SIGINT to its process group: it logs "SIGINT detected! PhotoRec has been killed." and dies of the
//   signal within milliseconds (status: killed by SIGINT), leaving the screen as it was. Stopped so in
//   Pass 0, its report.xml was seen listing the files found, which its log never lists (it lists carved
//   files from Pass 1 on). It signals its whole process group, hence its own session here.
// - photorec.ses (working folder) is first written when Pass 0 ends, whatever the file system: within
//   a second when the card has 10 headers near its start (seen on FAT32 volumes of 64 MiB to 32 GiB,
//   unpartitioned or not), only once the whole card was read when it holds fewer (none during 400 s
//   of Pass 0 on a nearly empty 32 GiB FAT32 card). Line 1 "#<unix time>"; line 2 "<device>
//   partition_none,255,blocksize,<found>,fileopt,options,paranoid,keep_corrupted_file_no,wholespace,
//   search,status=find_offset,inter" ("partition_i386,<n>," on an MBR card): still find_offset with no
//   sector although Pass 0 is over, and a trailing "inter", which would open its menus if handed back;
//   then one "<first>-<last>" line per sector range left to search, then blank padding. During Pass 1
//   it is rewritten every 5 minutes with the position, "...,status=ext2_off,<sector>,inter" (first
//   seen 299 s into a 400 GiB card). A SIGINT leaves the file as last written; a normal end deletes it.
// - Block size: left to itself, Pass 0 takes the block size from the first 10 headers. On a FAT32
//   card with 4 KiB clusters whose first photos all started on 8 KiB boundaries it logged
//   "blocksize=8192, offset=4096" and carved 2,543 of 5,000 deleted photos: files starting on an odd
//   cluster are never looked at. "blocksize,4096,search" carved all 5,000 ("Pass 0 (blocksize=4096)"
//   then only finds the offset). The size stands in photorec.ses ("blocksize,<N>"), so a resume keeps it.
// - Tables: "Partition table type (auto): EFI GPT" for a GPT, or "Intel", or "None" for a volume at
//   sector 0. A GPT whose header checksums are wrong in both copies it reads as "Intel", the protective
//   entry its partition "1 P EFI GPT" from sector 1; a named block size is then a grid from that sector
//   ("blocksize=4096, offset=512") and misses every file of a partition on 1 MiB boundaries. Told
//   "partition_gpt", it searches the partition of a GPT it accepts, and the whole card ("Unknown 0 ...
//   [Whole disk]") of one it rejects. A table it cannot read at all: "Partition table type defaults to
//   None" and "P Unknown" over the whole card, or, told "partition_i386", "No partition ... [Whole
//   disk]". The "blocksize=N, offset=O" line after Pass 0 names the grid: O is a byte of the card.
// - Errors before the search: "Unable to open file or device <path>: <reason>" printed as plain lines
//   and exit 1 (missing file, empty file). A /cmd word it does not know: "PhotoRec syntax error: <word>"
//   and exit 0. An output folder it cannot create: it searches anyway, saves nothing, logs "N invalid
//   files found and rejected" and exits 0. A carved file it cannot create or write: "Cannot create file
//   <path>: <reason>" (or "Cannot write to file"), then "PhotoRec has been stopped" and "jpg: 0/3
//   recovered".
// - Prompts: with "inter" (or any path that leads to its menus) it shows ">[ Search ]  [Options ]
//   [File Opt]  [  Quit  ]" and blocks in read(0, ..., 1) on its terminal for ever.
// - Nothing is written to standard error in any of these cases.
#include "engine/scan/photorec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/errortext.h"
#include "base/utf8.h"
#include "engine/base/atomicio.h"
#include "engine/base/jsonutil.h"
#include "engine/base/console.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/pty.h"
#include "platform/rootrights.h"
#include "platform/sandbox.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

uint64_t ms_since(ScanClock::time_point t0, ScanClock::time_point now) {
    if (now <= t0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count());
}

// The pass number written in front of "Reading sector" ("Pass 0 - Reading sector"), if any.
std::optional<uint32_t> pass_before(std::string_view head) {
    const size_t at = head.rfind("Pass");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = head.substr(at + 4);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && n < 9 && is_digit(rest[n])) ++n;
    if (n == 0) return std::nullopt;
    std::string_view after = rest.substr(n);
    while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
    if (!after.empty() && after.front() != '-') return std::nullopt;
    return static_cast<uint32_t>(*lumivor::parse_decimal(rest.substr(0, n), false));
}

}  // namespace

// ---- The progress line ---------------------------------------------------------------------------

std::optional<ParsedProgressLine> parse_progress_line(std::string_view line) {
    static constexpr std::string_view kKey = "Reading sector";
    const size_t at = line.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = lumivor::trim_start_unicode(line.substr(at + kKey.size()));
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto sector = lumivor::parse_decimal(lumivor::trim_unicode(rest.substr(0, slash)), true);
    if (!sector) return std::nullopt;
    const std::string_view after = rest.substr(slash + 1);
    size_t digits = 0;
    while (digits < after.size() && is_digit(after[digits])) ++digits;
    if (digits == 0) return std::nullopt;
    const auto total = lumivor::parse_decimal(after.substr(0, digits), false);
    // A sector past the total is no place on the card: a garbled screen, or no line of PhotoRec's.
    if (!total || *sector > *total) return std::nullopt;

    ParsedProgressLine p;
    p.sector = *sector;
    p.total_sectors = *total;
    // PhotoRec writes "12 files found": the number may stand right before the words or after blanks.
    const size_t ff = after.find("files found");
    if (ff != std::string_view::npos && ff > 0) {
        size_t end = ff;
        while (end > 0 && after[end - 1] == ' ') --end;
        size_t start = end;
        while (start > 0 && is_digit(after[start - 1])) --start;
        if (start < end) p.files_found = lumivor::parse_decimal(after.substr(start, end - start), false).value_or(0);
    }
    p.pass = pass_before(line.substr(0, at)).value_or(1);
    return p;
}

double progress_percent(uint64_t sector, uint64_t total_sectors) {
    if (total_sectors == 0) return 0.0;
    return static_cast<double>(sector) / static_cast<double>(total_sectors) * 100.0;
}

uint32_t first_pass_of(std::string_view command) { return command.find(",status=") != std::string_view::npos ? 1 : 0; }

// ---- Shared state --------------------------------------------------------------------------------

ScanProgressValues snapshot(ScanProgress& p) {
    std::lock_guard lock(p.mutex);
    return {p.last_precise_at, p.sector, p.total_sectors, p.files_found, p.pass, p.estimate_active};
}

lumivor::Result<std::shared_ptr<ProgressFile>> ProgressFile::create(const fs::path& path) {
    // A fresh file of our own: never written through a link or into an inode someone left there.
    platform::Fd fd;
    if (int err = platform::create_fresh_file(path.string(), fd))
        return lumivor::fail(fmt::format("创建 progress.jsonl 失败: {}", lumivor::error_text(err)));
    return std::shared_ptr<ProgressFile>(new ProgressFile(std::move(fd)));
}

void ProgressFile::write_record(std::string_view record) {
    std::string line(record);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    (void)platform::write_fully(fd_.get(), line);
}

bool ScanShared::wait_streams_ended(ScanClock::duration timeout) {
    std::unique_lock lock(ended_mutex_);
    return ended_cv_.wait_for(lock, timeout, [&] { return streams_ended_ >= 2; });
}

void ScanShared::stream_ended() {
    {
        std::lock_guard lock(ended_mutex_);
        ++streams_ended_;
    }
    ended_cv_.notify_all();
}

ConsoleState ScanShared::console_snapshot() {
    std::lock_guard lock(console_mutex);
    return console;
}

std::vector<std::string> ScanShared::stderr_snapshot() {
    std::lock_guard lock(stderr_mutex);
    return stderr_lines;
}

lumivor::Result<std::shared_ptr<ScanShared>> make_scan_shared(const fs::path& run_folder, std::vector<std::string> excluded_dirs,
                                                              ScanClock::time_point scan_t0,
                                                              std::chrono::seconds fallback_after, bool simulate_parse_fail) {
    auto shared = std::make_shared<ScanShared>();
    shared->run_folder = run_folder;
    shared->engine_folder = run_folder / "engine";
    shared->log_path = shared->engine_folder / "photorec.log";
    shared->excluded_dirs = std::move(excluded_dirs);
    shared->scan_t0 = scan_t0;
    shared->fallback_after = fallback_after;
    shared->simulate_parse_fail = simulate_parse_fail;
    shared->progress.last_precise_at = ScanClock::now();
    shared->console.last_output_at = ScanClock::now();
    auto file = ProgressFile::create(shared->engine_folder / "progress.jsonl");
    if (!file) return lumivor::fail(file.error());
    shared->progress_file = std::move(*file);
    return shared;
}

// ---- Starting PhotoRec ---------------------------------------------------------------------------

std::vector<std::string> photorec_arguments(const std::string& device, const std::string& command,
                                            const PhotoRecPlaces& places) {
    return {"/log", "/logname", places.log, "/d", places.carving, "/cmd", device, command};
}

lumivor::Result<platform::ChildProcess> start_photorec(const std::string& photorec, int work_folder,
                                                       const std::string& device, const std::string& command,
                                                       const std::optional<platform::Confinement>& confined) {
    platform::SpawnRequest req;
    req.workdir = work_folder;
    req.terminal = true;
    req.rows = kPhotoRecRows;
    req.cols = kPhotoRecCols;
    // ncurses lets LINES and COLUMNS override the terminal's size; a caller's shell may have them set.
    req.env = {"TERM=vt100", fmt::format("LINES={}", kPhotoRecRows), fmt::format("COLUMNS={}", kPhotoRecCols)};
    if (!confined) {
        req.argv.push_back(photorec);
        for (auto& a : photorec_arguments(device, command)) req.argv.push_back(std::move(a));
        platform::ChildProcess proc;
        if (int rc = platform::spawn(req, proc); rc != 0)
            return lumivor::fail(fmt::format("启动 PhotoRec 失败: {}", lumivor::error_text(rc)));
        return proc;
    }
    // Inside the confinement a program that cannot be run would only show as one that ended at once.
    if (::access(photorec.c_str(), X_OK) != 0)
        return lumivor::fail(fmt::format("启动 PhotoRec 失败: {}", lumivor::error_text(errno)));
    if (auto fault = platform::confinement_fault_as_root(*confined))
        return lumivor::fail(fmt::format("无法把 PhotoRec 关进隔离环境（{}），以管理员身份扫描时不会不加隔离地运行它，扫描没有开始",
                                         *fault));
    // Both places are looked up by PhotoRec itself, as her and without capabilities: the log is the
    // pipe it was handed (reopened through its own descriptor), the carving folders lie in the run
    // folder where it is bound.
    const PhotoRecPlaces places{fmt::format("/proc/self/fd/{}", platform::descriptor_number(platform::ConfinedFd::first_passed)),
                                std::string(platform::kConfinedFolder) + "/recovered"};
    std::vector<std::string> argv{photorec};
    for (auto& a : photorec_arguments(platform::confined_disk_path(*confined), command, places))
        argv.push_back(std::move(a));
    platform::ConfinedCommand run;
    if (int err = platform::confined_command(*confined, argv, run))
        return lumivor::fail(fmt::format("启动 PhotoRec 失败: {}", lumivor::error_text(err)));
    req.argv = std::move(run.argv);
    req.inherit_fds = std::move(run.fds);
    // Nothing of the engine's environment reaches PhotoRec: its home is the confinement's own.
    req.own_env_only = true;
    platform::ChildProcess proc;
    if (int rc = platform::spawn_confined(req, proc); rc != 0)
        return lumivor::fail(fmt::format("启动 PhotoRec 失败: {}", lumivor::error_text(rc)));
    return proc;
}

void start_scan_threads(const std::shared_ptr<ScanShared>& shared, platform::Fd output, platform::Fd error) {
    std::thread(engine_console_reader, shared, std::move(output)).detach();
    std::thread(progress_monitor, shared).detach();
    std::thread(engine_stderr_collector, shared, std::move(error)).detach();
}

// ---- Progress records ----------------------------------------------------------------------------

std::string screen_record(uint64_t t_ms, double percent, uint64_t sector, uint64_t total_sectors, uint64_t files) {
    return fmt::format(R"({{"t_ms":{},"mode":"screen","percent":{},"sector":{},"total_sectors":{},"files_found":{}}})",
                       t_ms, lumivor::fixed_decimal(percent, 2), sector, total_sectors, files);
}

std::string estimate_record(uint64_t t_ms, uint64_t files, std::string_view phase) {
    return fmt::format(R"({{"t_ms":{},"mode":"estimate","files_found":{},"phase":"{}"}})", t_ms, files,
                       json_escape(phase));
}

std::string screen_progress_line(uint32_t pass, double percent, uint64_t sector, uint64_t total_sectors,
                                 uint64_t files) {
    return fmt::format("  [进度] 第{}轮 {:>5}%  {}/{} 扇区  已落盘 {} 个文件", pass, lumivor::fixed_decimal(percent, 1), sector,
                       total_sectors, files);
}

std::string estimate_progress_line(double elapsed_sec, std::string_view phase, uint64_t files) {
    return fmt::format("  [进度·估算] 已用 {}s ｜ 阶段: {} ｜ 已落盘 {} 个文件 ｜ 百分比不可用（界面解析失败）",
                       lumivor::fixed_decimal(elapsed_sec, 1), phase, files);
}

bool screen_progress_step(ScanShared& shared, ScreenProgressState& st, const ParsedProgressLine& line,
                          ScanClock::time_point now) {
    const double percent = progress_percent(line.sector, line.total_sectors);
    st.max_percent_seen = std::max(st.max_percent_seen, percent);
    if (line.sector == st.last_sector) return false;
    const double cut = std::clamp(std::trunc(percent), 0.0, 4294967295.0);
    const auto whole = static_cast<uint32_t>(cut);
    if (now - st.last_record_at < std::chrono::milliseconds(200) && whole <= st.last_whole_percent) return false;
    st.last_sector = line.sector;
    st.last_record_at = now;

    uint64_t files = shared.carved.totals(shared.run_folder, shared.excluded_dirs, false).files;
    if (files == 0) files = line.files_found;
    {
        std::lock_guard lock(shared.progress.mutex);
        shared.progress.sector = line.sector;
        shared.progress.total_sectors = line.total_sectors;
        shared.progress.files_found = files;
        shared.progress.pass = line.pass + shared.first_pass;
        shared.progress.last_precise_at = now;
        shared.progress.estimate_active = false;
    }
    out_line(screen_progress_line(line.pass + shared.first_pass, percent, line.sector, line.total_sectors, files));
    st.last_whole_percent = whole;
    if (shared.progress_file)
        shared.progress_file->write_record(
            screen_record(ms_since(shared.scan_t0, now), percent, line.sector, line.total_sectors, files));
    return true;
}

// ---- Console reader ------------------------------------------------------------------------------

namespace {

constexpr size_t kReadSize = 16384;
constexpr size_t kTailSize = 32768;
constexpr size_t kRawCandidate = 120;
// PhotoRec writes nothing to standard error in normal runs; a program that floods it must not grow
// the engine without bound. The first lines say what went wrong, so those are kept.
constexpr size_t kMaxStderrLines = 1000;
constexpr std::string_view kEchoKeywords[] = {"Elapsed time", "files found", "recovered",
                                              "exited",       "Destination", "blocksize"};

// Copies one read into engine-stdout.raw; a failed write drops the rest of this read only.
void copy_raw(int fd, const char* data, size_t size) { (void)platform::write_fully(fd, data, size); }

// At most `limit` bytes of `text` from `from` on, cut back to a character boundary.
std::string_view cut_at_boundary(std::string_view text, size_t from, size_t limit) {
    size_t end = std::min(text.size(), from + limit);
    if (end < text.size())
        while (end > from && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(from, end - from);
}

}  // namespace

void engine_console_reader(std::shared_ptr<ScanShared> shared, platform::Fd output) {
    platform::Fd raw;
    (void)platform::create_fresh_file((shared->engine_folder / "engine-stdout.raw").string(), raw);
    TerminalScreen screen;
    ScreenProgressState st;
    std::string tail;
    // Texts already echoed, kept as hashes: the set grows by one entry per distinct text for the whole
    // run (a changing elapsed time adds one a second), so it stays small however long the scan runs.
    std::unordered_set<size_t> echoed;
    uint64_t layer_screen = 0, layer_raw = 0;
    std::vector<char> buf(kReadSize);

    for (;;) {
        const size_t n = platform::pty_read(output.get(), buf.data(), buf.size());
        if (n == 0) break;
        if (raw.valid()) copy_raw(raw.get(), buf.data(), n);
        const auto now = ScanClock::now();
        {
            std::lock_guard lock(shared->console_mutex);
            shared->console.bytes += n;
            shared->console.last_output_at = now;
        }
        if (shared->simulate_parse_fail) continue;

        const std::string_view chunk(buf.data(), n);
        screen.feed(chunk);
        tail.append(chunk);
        if (tail.size() > kTailSize) tail.erase(0, tail.size() - kTailSize);

        const std::vector<std::string> rows = screen.rows_to_text();
        std::optional<ParsedProgressLine> parsed;
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            if (it->find("Reading sector") == std::string::npos) continue;
            parsed = parse_progress_line(*it);
            if (parsed) ++layer_screen;
            break;
        }
        if (!parsed) {
            // Only a progress line that arrived with this read counts. PhotoRec paints the words once
            // per screen and then rewrites just the digits in place, so an older occurrence in the
            // tail carries the sector of the pass's first paint: after PhotoRec clears its screen on
            // exit it would pull the recorded progress back to that stale value.
            static constexpr std::string_view kKey = "Reading sector";
            const size_t at = tail.rfind(kKey);
            if (at != std::string::npos && at + kKey.size() > tail.size() - n) {
                const std::string text = lumivor::utf8_lossy(std::string_view(tail).substr(at, kRawCandidate + 4));
                parsed = parse_progress_line(cut_at_boundary(text, 0, kRawCandidate));
                if (parsed) ++layer_raw;
            }
        }
        if (parsed) screen_progress_step(*shared, st, *parsed, ScanClock::now());

        for (std::string_view key : kEchoKeywords) {
            for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
                if (it->find(key) == std::string::npos) continue;
                if (it->find("Reading sector") == std::string::npos &&
                    echoed.insert(std::hash<std::string>{}(*it)).second)
                    out_line("  [引擎] " + *it);
                break;
            }
        }

        std::string prompt = prompt_line_of(rows);
        // PhotoRec that finds no room for what it carves asks for another place to save to, in a file
        // browser whose lines say nothing of why.
        const bool no_room = std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
            return row.find("not enough free space") != std::string::npos;
        });
        std::lock_guard lock(shared->console_mutex);
        if (parsed) shared->console.progress_seen = true;
        shared->console.no_room = no_room;
        shared->console.prompt_line = std::move(prompt);
        shared->console.bottom_line = rows.empty() ? std::string() : rows.back();
    }

    std::string dump;
    if (!shared->simulate_parse_fail) {
        const auto rows = screen.rows_to_text();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i) dump += "\n";
            dump += rows[i];
        }
    }
    const uint64_t last_sector = shared->simulate_parse_fail ? ScreenProgressState::kNone : st.last_sector;
    const double max_percent = shared->simulate_parse_fail ? 0.0 : st.max_percent_seen;
    dump += fmt::format("\n\n[debug] max_percent_seen={} last_sector={} layer_screen={} layer_raw={}\n",
                        lumivor::fixed_decimal(max_percent, 2), last_sector, layer_screen, layer_raw);
    write_file_atomic(shared->engine_folder / "screen-dump.txt", dump);
    raw.reset();
    output.reset();
    {
        std::lock_guard lock(shared->console_mutex);
        shared->console.ended = true;
    }
    shared->stream_ended();
}

void engine_stderr_collector(std::shared_ptr<ScanShared> shared, platform::Fd error) {
    char buf[4096];
    for (;;) {
        const platform::ReadOutcome r = platform::read_some(error.get(), buf, sizeof buf);
        if (r.error || r.bytes == 0) break;
        const std::string text = lumivor::utf8_lossy(std::string_view(buf, r.bytes));
        std::vector<std::string> pieces;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) end = text.size();
            const std::string_view piece = lumivor::trim_unicode(std::string_view(text).substr(start, end - start));
            if (!piece.empty()) pieces.emplace_back(piece);
            start = end + 1;
        }
        std::lock_guard lock(shared->stderr_mutex);
        for (auto& p : pieces)
            if (shared->stderr_lines.size() < kMaxStderrLines) shared->stderr_lines.push_back(std::move(p));
    }
    error.reset();
    shared->stream_ended();
}

// ---- Progress monitor ----------------------------------------------------------------------------

void progress_monitor(std::shared_ptr<ScanShared> shared) {
    auto last_estimate = ScanClock::now() - std::chrono::seconds(10);
    bool switch_printed = false;
    std::string phase = "启动中";
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (!shared->running.load()) return;
        ScanClock::time_point precise_at;
        {
            std::lock_guard lock(shared->progress.mutex);
            precise_at = shared->progress.last_precise_at;
        }
        const auto now = ScanClock::now();
        const auto age = now > precise_at ? now - precise_at : ScanClock::duration::zero();
        if (!shared->simulate_parse_fail && age < shared->fallback_after) continue;

        bool print_switch = false;
        {
            std::lock_guard lock(shared->progress.mutex);
            if (!shared->progress.estimate_active) {
                shared->progress.estimate_active = true;
                print_switch = !switch_printed;
            }
        }
        if (print_switch) {
            switch_printed = true;
            out_line("  [进度] 引擎界面解析失败，已切换为估算模式（扫描本身不受影响）");
        }
        if (now - last_estimate < std::chrono::seconds(2)) continue;
        last_estimate = now;
        const uint64_t files = shared->carved.totals(shared->run_folder, shared->excluded_dirs, false).files;
        // PhotoRec logs a line per carved file, so the phase marker soon scrolls out of the log's tail;
        // phases only move forward, so the last one seen stands until a later one appears.
        if (const std::string seen = photorec_log_phase(shared->log_path); seen != "启动中") phase = seen;
        const double elapsed = std::chrono::duration<double>(now - shared->scan_t0).count();
        out_line(estimate_progress_line(elapsed, phase, files));
        if (shared->progress_file)
            shared->progress_file->write_record(estimate_record(ms_since(shared->scan_t0, now), files, phase));
    }
}

// ---- Stalls --------------------------------------------------------------------------------------

std::string prompt_line_of(const std::vector<std::string>& rows) {
    // PhotoRec's buttons are a word in brackets ("[  Quit  ]", ">[ Search ]", "[Proceed ]"); the
    // running scan shows only "  Stop  " without brackets, so a bracketed button means a menu.
    static constexpr std::string_view kButtons[] = {
        "quit", "continue", "proceed", "ok", "yes", "no", "search", "options", "file opt", "other",
        "whole", "free", "ext2/ext3", "back", "done", "abort", "retry", "list", "save", "load", "previous", "next"};
    static constexpr std::string_view kPhrases[] = {"press enter", "press a key", "press any key", "answer y",
                                                    "[y/n]", "(y/n)"};
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const std::string low = lumivor::ascii_lower(*it);
        for (auto p : kPhrases)
            if (low.find(p) != std::string::npos) return *it;
        size_t open = 0;
        while ((open = low.find('[', open)) != std::string::npos) {
            const size_t close = low.find(']', open + 1);
            if (close == std::string::npos || close - open > 16) {
                ++open;
                continue;
            }
            std::string_view word = std::string_view(low).substr(open + 1, close - open - 1);
            while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
            while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
            for (auto b : kButtons)
                if (word == b) return *it;
            open = close;
        }
    }
    return {};
}

StallVerdict photorec_stall(ScanShared& shared, const platform::ChildProcess& proc, ScanClock::time_point now,
                            const StallLimits& limits) {
    const ConsoleState c = shared.console_snapshot();
    const auto quiet = now > c.last_output_at ? now - c.last_output_at : ScanClock::duration::zero();
    StallVerdict v;
    // The blocked terminal read decides; a menu-like line alone is no proof (a card's volume label
    // shows in brackets on every screen, and a slow card can keep the console quiet for a while).
    if (quiet >= limits.prompt_quiet && proc.waiting_for_terminal_input()) {
        v.kind = PhotoRecStall::Prompt;
        v.screen_line = c.prompt_line.empty() ? c.bottom_line : c.prompt_line;
        v.no_room = c.no_room;
        return v;
    }
    if (!shared.simulate_parse_fail && !c.progress_seen && now - shared.scan_t0 >= limits.no_progress_after &&
        quiet >= limits.no_progress_quiet) {
        v.kind = PhotoRecStall::NoProgress;
    }
    return v;
}

// ---- Products and phase --------------------------------------------------------------------------

bool is_photorec_own_file(std::string_view name) {
    const std::string low = lumivor::ascii_lower(name);
    if (low == "report.xml" || low == "photorec.log") return true;
    if (low.size() >= 4 && low.compare(low.size() - 4, 4, ".ses") == 0) return true;
    static constexpr std::string_view kPre = "report_", kSuf = ".xml";
    if (low.size() > kPre.size() + kSuf.size() && low.starts_with(kPre) && low.ends_with(kSuf)) {
        const std::string_view mid = std::string_view(low).substr(kPre.size(), low.size() - kPre.size() - kSuf.size());
        return std::all_of(mid.begin(), mid.end(), is_digit);
    }
    return false;
}

bool is_embedded_thumbnail(std::string_view name) {
    if (name.size() < 2 || name[0] != 't' || !is_digit(name[1])) return false;
    size_t i = 1;
    while (i < name.size() && is_digit(name[i])) ++i;
    return i == name.size() || name[i] == '.';
}

CarvedTotals CarvedCounter::totals(const fs::path& run_folder, const std::vector<std::string>& excluded, bool sizes) {
    // Called on the console reader and the progress monitor while PhotoRec fills these folders. A
    // listing that fails part way (a read error, a folder removed meanwhile) ends with what it saw so
    // far: the range-for form would throw, and an exception on those threads ends the whole engine.
    constexpr int64_t kClockTick = 2'000'000'000;  // FAT keeps modification times in steps of 2 s
    std::vector<std::string> folders;
    const fs::directory_iterator end;
    std::error_code ec;
    for (fs::directory_iterator top(run_folder, ec); !ec && top != end; top.increment(ec)) {
        const fs::path& folder = top->path();
        const std::string name = folder.filename().string();
        if (!lumivor::ascii_lower(name).starts_with("recovered")) continue;
        // Never through a link: what one leads to is not this session's.
        std::error_code e2;
        if (!fs::is_directory(top->symlink_status(e2)) || e2) continue;
        if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
        folders.push_back(folder.string());
    }

    std::lock_guard lock(mutex_);
    std::string newest;
    int64_t newest_mtime = INT64_MIN;
    for (const auto& [path, f] : folders_)
        if (f.mtime_ns > newest_mtime && std::find(folders.begin(), folders.end(), path) != folders.end()) {
            newest_mtime = f.mtime_ns;
            newest = path;
        }
    CarvedTotals t;
    for (const auto& path : folders) {
        struct stat st {};
        auto it = folders_.find(path);
        const bool same = it != folders_.end() && ::stat(path.c_str(), &st) == 0 &&
                          int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == it->second.mtime_ns &&
                          it->second.mtime_ns < it->second.read_at_ns - kClockTick &&
                          (!sizes || (it->second.sized && path != newest));
        if (!same) {
            const int64_t read_at = platform::wall_clock_ns();
            const auto seen = platform::count_plain_files(path, sizes, [](std::string_view n) {
                return !is_photorec_own_file(n) && !is_embedded_thumbnail(n);
            });
            if (!seen) {
                folders_.erase(path);
                continue;
            }
            it = folders_.insert_or_assign(path, Folder{seen->mtime_ns, read_at, sizes, {seen->files, seen->bytes}})
                     .first;
        }
        t.files += it->second.totals.files;
        t.bytes += it->second.totals.bytes;
    }
    return t;
}

uint64_t count_recovered_files(const fs::path& run_folder, const std::vector<std::string>& excluded) {
    return CarvedCounter().totals(run_folder, excluded, false).files;
}

std::optional<std::string> read_log_tail(const fs::path& log_path, size_t limit) {
    std::string bytes;
    bool cut = false;
    if (platform::read_file_tail(log_path.string(), limit, bytes, cut)) return std::nullopt;
    return bytes;
}

std::string photorec_log_phase(const fs::path& log_path) {
    const auto tail = read_log_tail(log_path);
    if (!tail) return "启动中";
    const std::string text = lumivor::utf8_lossy(*tail);
    if (text.find("PhotoRec exited") != std::string::npos) return "已完成";
    if (text.find("Pass 1 +") != std::string::npos) return "第 1 轮扫描收尾";
    if (text.find("Pass 1") != std::string::npos) return "第 1 轮扫描中";
    if (text.find("Pass 0") != std::string::npos) {
        // A run that goes on from a break point counts its carving pass as 0 ("Pass 0 (blocksize=4096)
        // STATUS_EXT2_OFF").
        if (text.find("STATUS_EXT2") != std::string::npos)
            return text.find("Pass 0 +") != std::string::npos ? "第 1 轮扫描收尾" : "第 1 轮扫描中";
        return "定位簇大小";
    }
    if (text.find("Analyse") != std::string::npos) return "分析分区";
    return "启动中";
}

size_t count_photorec_processes(const std::string& photorec, pid_t started) {
    std::string name = fs::path(photorec).filename().string();
    if (name.empty()) name = "photorec";
    return platform::count_processes_named(name, platform::started_processes(started, ::getpid()));
}

}  // namespace salvor
