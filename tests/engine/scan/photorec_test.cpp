/*
 * Checks PhotoRec scan support from pure text handling up to real runs. Console text is parsed
 * into progress lines, a step function turns those into JSON records and console output, and a
 * monitor writes estimates when precise progress is missing. The threaded tests share one pattern:
 * a shared scan state is made for a temporary run folder, a child is started on a terminal, and
 * its streams are handed to the scan threads. After the child's exit, `running` is cleared and the
 * streams are awaited before files under `engine` are read. The later tests drive the installed
 * PhotoRec on FAT32 images and are skipped where tools are missing.
 */
#include "engine/scan/photorec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support.h"

using namespace std::chrono_literals;
using salvor::ScanClock;
using testsupport::lines_of;
namespace fs = std::filesystem;

namespace {

std::string fixture_path(const std::string& name) { return std::string(FIXTURES_DIR) + "/" + name; }

// Builds the state the scan threads and the tests share. The start time is the moment of the call,
// so the `t_ms` of later records includes the time taken to start the child.
std::shared_ptr<salvor::ScanShared> shared_in(const fs::path& run, bool simulate = false,
                                              std::chrono::seconds fallback = 5s,
                                              std::vector<std::string> excluded = {}) {
    // The `engine` folder has to exist first: make_scan_shared creates progress.jsonl in the run
    // and returns an error when it cannot, as the last test shows.
    fs::create_directories(run / "engine");
    auto s = salvor::make_scan_shared(run, std::move(excluded), ScanClock::now(), fallback, simulate);
    EXPECT_TRUE(s.ok());
    return *s;
}

// Runs `script` with /bin/sh on a terminal, as PhotoRec would run, with the scan threads on it, and
// waits for its end: the stand-in for PhotoRec where the test needs exact control over the console.
platform::ExitStatus run_stand_in(const std::shared_ptr<salvor::ScanShared>& shared, const std::string& script) {
    platform::SpawnRequest req;
    req.argv = {"/bin/sh", "-c", script};
    req.terminal = true;
    platform::ChildProcess p;
    EXPECT_EQ(platform::spawn(req, p), 0);
    // The threads must be reading before the wait below. A terminal buffers only a little, so a
    // script that prints more than that would block in its write and never exit.
    salvor::start_scan_threads(shared, p.take_output(), p.take_error());
    platform::ExitStatus st;
    EXPECT_TRUE(p.wait(st));
    // Cleared only once the child has ended. The wait that follows lets the readers drain what is
    // still buffered, so a test can compare the recorded files as soon as this function returns.
    shared->running = false;
    EXPECT_TRUE(shared->wait_streams_ended(10s));
    return st;
}

// Processes whose command line mentions `marker` (a test's own temporary folder): PhotoRec runs of
// other programs on this machine are not ours to count.
size_t processes_mentioning(const std::string& marker) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Entries of /proc with purely numeric names are processes; the rest, such as `self` or
        // `meminfo`, would make stoi throw or count something twice.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        // The test binary is left out, since its own command line might contain the marker.
        if (std::stoi(name) == getpid()) continue;
        // Arguments in cmdline are separated by NUL bytes, so the marker is found only within a
        // single argument. A zombie has an empty cmdline and is not counted.
        if (testsupport::read_file(e.path() / "cmdline").find(marker) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace

// ---- Parsing -------------------------------------------------------------------------------------

TEST(ProgressLine, Grammar) {
    // The defaults let a rejected line be given as text and `false` alone. `pass` defaults to 1
    // because a line without a readable pass number is expected to report pass 1, while an
    // explicit "Pass 0" must stay 0.
    struct Case {
        std::string line;
        bool ok;
        uint64_t sector = 0, total = 0, files = 0;
        uint32_t pass = 1;
    };
    // The two sector numbers decide whether a line is accepted; the file count never does. An
    // overflowing sector or total, such as 18446744073709551616 (one more than UINT64_MAX),
    // rejects the line, while an overflowing or missing file count only becomes 0. "3/10 headers
    // found" is no file count either. When the words occur twice, the first occurrence wins, so
    // 3/4 is taken and 9/9 ignored.
    const Case cases[] = {
        {"Pass 1 - Reading sector    250/800, 12files found", true, 250, 800, 12},
        // PhotoRec 7.1 writes a blank before the words.
        {"Pass 1 - Reading sector    1816832/67108864, 12 files found", true, 1816832, 67108864, 12},
        {"Pass 0 - Reading sector     304980/8388608, 3/10 headers found", true, 304980, 8388608, 0, 0},
        {"Pass 2 - Reading sector 5/10, 1 files found", true, 5, 10, 1, 2},
        {"Reading sector 100/ 200", false},
        {"Reading sector +100/200", true, 100, 200},
        {"Reading sector /200", false},
        {"Reading sector 100200", false},
        {"Reading sector 1 00/200", false},
        {"Reading sector -1/200", false},
        {"Reading sector 0/0", true, 0, 0},
        {"Reading sector 8/8", true, 8, 8},
        // A sector past the total is no place on the card: the screen is garbled, or not PhotoRec's.
        {"Reading sector 9/8", false},
        {"Pass 1 - Reading sector 999999999999/1, 0 files found", false},
        {"Reading sector 18446744073709551615/18446744073709551615", true, UINT64_MAX, UINT64_MAX},
        {"Reading sector 18446744073709551616/2", false},
        {"Reading sector 1/18446744073709551616", false},
        {"Reading sector 1/5, 99999999999999999999 files found", true, 1, 5, 0},
        {"Reading sector 1/5, files found", true, 1, 5, 0},
        {"Reading sector 1/5files found", true, 1, 5, 5},   // the total's digits touch the words
        {"Reading sector\xE3\x80\x80 7/9", true, 7, 9},     // Unicode white space after the words
        {"reading sector 1/2", false},
        {"", false},
        {"xx Reading sector 3/4 Reading sector 9/9", true, 3, 4},
        {"Passport Reading sector 3/4", true, 3, 4, 0, 1},
    };
    for (const auto& c : cases) {
        const auto p = salvor::parse_progress_line(c.line);
        // An assertion rather than an expectation, because the comparisons below dereference the
        // result; lines that were rightly rejected have nothing more to compare.
        ASSERT_EQ(p.has_value(), c.ok) << c.line;
        if (!p) continue;
        EXPECT_EQ(p->sector, c.sector) << c.line;
        EXPECT_EQ(p->total_sectors, c.total) << c.line;
        EXPECT_EQ(p->files_found, c.files) << c.line;
        EXPECT_EQ(p->pass, c.pass) << c.line;
    }
    // 250 of 800 is 31.25 percent. A total of 0 gives 0 instead of a division by zero, which
    // matters because the grammar accepts "0/0".
    EXPECT_DOUBLE_EQ(salvor::progress_percent(250, 800), 31.25);
    EXPECT_DOUBLE_EQ(salvor::progress_percent(0, 0), 0.0);
}

TEST(ProgressRecords, TemplatesAndConsoleLines) {
    EXPECT_EQ(salvor::screen_record(1234, 31.25, 250, 800, 12),
              R"({"t_ms":1234,"mode":"screen","percent":31.25,"sector":250,"total_sectors":800,"files_found":12})");
    // The formatter prints the percentage it is handed with two decimals and does not clamp it:
    // 112.5 stays 112.50. Keeping sectors within the total is the parser's job.
    EXPECT_EQ(salvor::screen_record(0, 112.5, 9, 8, 0),
              R"({"t_ms":0,"mode":"screen","percent":112.50,"sector":9,"total_sectors":8,"files_found":0})");
    EXPECT_EQ(salvor::estimate_record(2250, 3, "第 1 轮扫描中"),
              R"({"t_ms":2250,"mode":"estimate","files_found":3,"phase":"第 1 轮扫描中"})");
    // The console shows one decimal in a field five characters wide, so 31.2 gets one more leading
    // blank than 100.0 and the columns line up. 31.25 is exactly representable in binary, and the
    // tie rounds to the even digit, giving 31.2 and not 31.3; 7.25 becomes 7.2 below in the same
    // way.
    EXPECT_EQ(salvor::screen_progress_line(1, 31.25, 250, 800, 12),
              "  [进度] 第1轮  31.2%  250/800 扇区  已落盘 12 个文件");
    EXPECT_EQ(salvor::screen_progress_line(1, 100.0, 8, 8, 0), "  [进度] 第1轮 100.0%  8/8 扇区  已落盘 0 个文件");
    EXPECT_EQ(salvor::estimate_progress_line(7.25, "启动中", 0),
              "  [进度·估算] 已用 7.2s ｜ 阶段: 启动中 ｜ 已落盘 0 个文件 ｜ 百分比不可用（界面解析失败）");
}

TEST(Products, OwnFilesAndCounting) {
    // Matching ignores case and covers the whole name. A numbered report needs at least one digit
    // and nothing but digits after the underscore, so "report_.xml" and "report_1a.xml" count as
    // finds, and so does "report.xml.jpg", where the pattern is only a prefix.
    const struct {
        const char* name;
        bool own;
    } names[] = {
        {"report.xml", true},   {"report.XML", true},  {"REPORT_12.xml", true}, {"photorec.log", true},
        {"PhotoRec.SES", true}, {"x.ses", true},       {"report_.xml", false},  {"report_1a.xml", false},
        {"f0012345.jpg", false}, {"report.xml.jpg", false}, {"ses", false},     {"report_12.xml.bak", false},
    };
    for (const auto& n : names) EXPECT_EQ(salvor::is_photorec_own_file(n.name), n.own) << n.name;
    // A thumbnail is a lower-case `t`, then digits, then the end of the name or an extension.
    // "t.jpg" has no digits and "t12a.jpg" has a letter after them, so both are ordinary finds.
    for (const char* thumb : {"t0012345.jpg", "t1.jpg", "t77"})
        EXPECT_TRUE(salvor::is_embedded_thumbnail(thumb)) << thumb;
    for (const char* find : {"f0012345.jpg", "t.jpg", "tx12.jpg", "T0012345.jpg", "t12a.jpg", "t"})
        EXPECT_FALSE(salvor::is_embedded_thumbnail(find)) << find;

    testsupport::TempDir run;
    auto touch = [&](const fs::path& p) { testsupport::write_file(run.path() / p, "x"); };
    fs::create_directories(run / "recovered.1");
    fs::create_directories(run / "recovered.2" / "sub");
    fs::create_directories(run / "Recovered.3");
    fs::create_directories(run / "other");
    touch("recovered.1/f0000001.jpg");
    touch("recovered.1/f0000002.png");
    touch("recovered.1/report.xml");
    touch("recovered.2/f0000100.jpg");
    touch("recovered.2/sub/f0000200.jpg");  // sub-folders are not entered
    touch("recovered.2/photorec.ses");
    touch("Recovered.3/f0000300.mov");
    touch("other/f0000400.jpg");
    touch("recovered.txt");                 // a file, not a folder
    touch("recovered.1/t0000001.jpg");      // a photo's embedded thumbnail, not a find of its own
    fs::create_symlink(run / "recovered.1" / "f0000001.jpg", run / "recovered.2" / "link.jpg");
    // A link is never followed: what it leads to is no carving folder of the run.
    fs::create_directory_symlink(run / "recovered.1", run / "recovered.9");

    // Two finds in recovered.1 and one each in recovered.2 and Recovered.3 make 4, so folder names
    // match regardless of case. Following the folder link recovered.9 would add recovered.1 a
    // second time, and the file link link.jpg does not count either.
    EXPECT_EQ(salvor::count_recovered_files(run.path(), {}), 4u);
    // Excluding recovered.1 must also keep its files from coming back through the link
    // recovered.9, which leaves the two finds of the other folders.
    EXPECT_EQ(salvor::count_recovered_files(run.path(), {"recovered.1"}), 2u);
    EXPECT_EQ(salvor::count_recovered_files(run.path(), {"recovered.1", "recovered.9", "Recovered.3"}), 1u);
    // A run folder that does not exist counts as empty and is no error.
    EXPECT_EQ(salvor::count_recovered_files(run / "missing", {}), 0u);
}

TEST(CarvedFiles, FoldersUnchangedSinceTheyWereReadAreNotReadAgain) {
    testsupport::TempDir run;
    // Creating a file in a folder updates the folder's modification time. Setting it to a fixed
    // value lets the test decide whether the counter sees a change, without depending on the
    // clock's resolution.
    auto age = [&](const std::string& folder, time_t when = 1000000000) {  // a time well in the past
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (run / folder).c_str(), times, 0), 0);
    };
    fs::create_directories(run / "recovered.1");
    fs::create_directories(run / "recovered.2");
    testsupport::write_file(run / "recovered.1" / "f1.jpg", "aaaa");
    testsupport::write_file(run / "recovered.1" / "f2.jpg", "bb");
    testsupport::write_file(run / "recovered.2" / "f3.jpg", "c");
    age("recovered.1");
    age("recovered.2");
    salvor::CarvedCounter counter;
    // Totals are files, then bytes: 4 + 2 + 1 = 7. This first call reads both folders and fills
    // the counter's memory for the calls below.
    EXPECT_EQ(counter.totals(run.path(), {}, true), (salvor::CarvedTotals{3, 7}));

    // A file slipped in behind an unchanged modification time is not seen: the folder was not read again.
    testsupport::write_file(run / "recovered.1" / "f9.jpg", "zz");
    age("recovered.1");
    EXPECT_EQ(counter.totals(run.path(), {}, false).files, 3u);
    // A changed folder is read again; so is a new one.
    testsupport::write_file(run / "recovered.2" / "f4.jpg", "dd");
    fs::create_directories(run / "recovered.3");
    testsupport::write_file(run / "recovered.3" / "f5.jpg", "e");
    // The three files known so far plus f4.jpg and f5.jpg make 5. f9.jpg stays unseen, because
    // recovered.1 still carries the time it had when it was read.
    EXPECT_EQ(counter.totals(run.path(), {}, false).files, 5u);
    age("recovered.2");
    // With sizes, the folder changed last is read again even when its time stands: its newest file may grow.
    age("recovered.3", 1000000100);
    // The byte sum is 4 + 2 + 1 + 2 + 1 = 10, again without the two bytes of f9.jpg. recovered.3
    // was given a time 100 seconds later than the others, which makes it the folder changed last.
    EXPECT_EQ(counter.totals(run.path(), {}, true), (salvor::CarvedTotals{5, 10}));
    testsupport::write_file(run / "recovered.3" / "f5.jpg", "eeee");
    age("recovered.3", 1000000100);
    // f5.jpg grew from 1 byte to 4 while its folder's time was put back, so 10 becomes 13. Without
    // rereading the newest folder, the size of a file still being written would stay at its first
    // value.
    EXPECT_EQ(counter.totals(run.path(), {}, true), (salvor::CarvedTotals{5, 13}));
    // Exclusion applies to remembered folders too: dropping recovered.3 takes away its one file.
    EXPECT_EQ(counter.totals(run.path(), {"recovered.3"}, true).files, 4u);
}

TEST(LogPhase, MarkersInTheLogTail) {
    testsupport::TempDir dir;
    const fs::path log = dir / "photorec.log";
    // No log has been written yet, which is the normal state just after the start, so a missing
    // file reads as the starting phase.
    EXPECT_EQ(salvor::photorec_log_phase(log), "启动中");
    // The furthest marker decides the phase, not the first one: the exit message outranks a pass,
    // and "Pass 1 +" (the pass's result) outranks "Pass 1 (" (its beginning). In the case with
    // 16384 filler characters, the filler alone fills the tail exactly, so the exit message in
    // front of it is out of reach.
    const struct {
        std::string text, phase;
    } cases[] = {
        {"Pass 1 (blocksize=512)\nPhotoRec exited normally.\n", "已完成"},
        {"Pass 0\nPass 1 +3 files\n", "第 1 轮扫描收尾"},
        {"Analyse\nPass 0 (blocksize=512)\nPass 1 (blocksize=4096) STATUS_EXT2_OFF\n", "第 1 轮扫描中"},
        {"Analyse\nPass 0 (blocksize=512) STATUS_FIND_OFFSET\n", "定位簇大小"},
        // A resumed run's carving pass is its pass 0.
        {"Analyse\nPass 0 (blocksize=4096) STATUS_EXT2_OFF\n", "第 1 轮扫描中"},
        {"Pass 0 (blocksize=4096) STATUS_EXT2_OFF\nPass 0 +2 files\n", "第 1 轮扫描收尾"},
        {"Analyse\n", "分析分区"},
        {"Using locale 'C.UTF-8'.\n\xFF\xFE", "启动中"},
        // Only the last 16 KiB count: an early marker scrolled out of it is not seen.
        {"PhotoRec exited\n" + std::string(16384, 'x'), "启动中"},
        {std::string(40000, 'x') + "Pass 1 +", "第 1 轮扫描收尾"},
    };
    for (const auto& c : cases) {
        testsupport::write_file(log, c.text);
        EXPECT_EQ(salvor::photorec_log_phase(log), c.phase) << c.text.substr(0, 40);
    }
    EXPECT_EQ(salvor::photorec_log_phase(dir.path()), "启动中");  // a folder is no log
}

TEST(LogPhase, TailIsBoundedAndNeverWaitsOnWhatSitsAtThePath) {
    testsupport::TempDir dir;
    const fs::path log = dir / "photorec.log";
    // A missing log gives no value, which is distinct from an empty tail.
    EXPECT_FALSE(salvor::read_log_tail(log).has_value());
    const std::string big = testsupport::random_bytes(40000, 7);
    testsupport::write_file(log, big);
    // Random bytes make every position distinctive, so a tail shifted by one byte would fail the
    // comparison. With an explicit limit of 100, the tail must begin at offset 40000 - 100 =
    // 39900.
    EXPECT_EQ(salvor::read_log_tail(log), big.substr(40000 - salvor::kLogTailBytes));
    EXPECT_EQ(salvor::read_log_tail(log, 100), big.substr(39900));
    testsupport::write_file(log, "Pass 0");
    // A log shorter than the limit comes back whole.
    EXPECT_EQ(salvor::read_log_tail(log), "Pass 0");
    EXPECT_FALSE(salvor::read_log_tail(dir.path()).has_value());

    // A FIFO in the log's place: opening it for reading in the usual way waits for a writer for ever,
    // and the progress monitor with it.
    const fs::path fifo = dir / "fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read runs on another thread so that the test can put a limit on it; called directly, a
    // blocked open would hang the whole test binary.
    auto phase = std::async(std::launch::async, [&] { return salvor::photorec_log_phase(fifo); });
    // A future from std::async waits for its thread, so a stuck reader has to be released before
    // the test can end. Opening the write end completes the reader's blocked open, and closing it
    // at the end of the block gives end of file. O_NONBLOCK keeps the test from blocking itself if
    // no reader is there.
    if (phase.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "reading the log tail waits on a FIFO";
        platform::Fd writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
    }
    EXPECT_EQ(phase.get(), "启动中");
}

// ---- Screen progress step ------------------------------------------------------------------------

TEST(ScreenProgress, RecordRules) {
    testsupport::TempDir run;
    auto shared = shared_in(run.path());
    // The step function keeps its last sector and highest percentage here, so the same object must
    // go into each call of a sequence.
    salvor::ScreenProgressState st;
    // Times are passed in rather than read from the clock, so the spacing rules can be tested
    // without sleeping.
    const auto t = ScanClock::now();
    // With a total of 1000, one percent is 10 sectors. The run has no carving folder yet, so the 7
    // files from the screen are what gets reported.
    auto line = [](uint64_t sector, uint64_t files = 7) {
        return salvor::ParsedProgressLine{sector, 1000, files, 1};
    };
    // The step prints to standard output. GoogleTest allows one capture at a time, so each capture
    // has to be ended before the next one begins.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(salvor::screen_progress_step(*shared, st, line(100), t));           // the first always
    EXPECT_FALSE(salvor::screen_progress_step(*shared, st, line(100), t + 1s));     // same sector
    EXPECT_FALSE(salvor::screen_progress_step(*shared, st, line(101), t + 50ms));   // too soon, same whole %
    // 100 of 1000 is 10.0 percent and 115 is 11.5, so the whole percent goes from 10 to 11 and a
    // record is due although only 100 ms have passed. The next call stays within 11 percent but
    // comes 200 ms after this record.
    EXPECT_TRUE(salvor::screen_progress_step(*shared, st, line(115), t + 100ms));   // new whole percent
    EXPECT_TRUE(salvor::screen_progress_step(*shared, st, line(116), t + 300ms));   // 200 ms passed
    EXPECT_TRUE(salvor::screen_progress_step(*shared, st, line(50), t + 500ms));    // backwards is a change
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  [进度] 第1轮  11.5%  115/1000 扇区  已落盘 7 个文件\n"), std::string::npos) << out;
    EXPECT_EQ(st.last_sector, 50u);
    // The maximum stays at the 11.6 percent of sector 116 although the last sector went back to
    // 50.
    EXPECT_DOUBLE_EQ(st.max_percent_seen, 11.6);

    const auto recs = lines_of(testsupport::read_file(run / "engine" / "progress.jsonl"));
    // One record for each call that returned true; the two refused calls left nothing in the file.
    ASSERT_EQ(recs.size(), 4u);
    const std::regex rec(R"(\{"t_ms":\d+,"mode":"screen","percent":(\d+\.\d\d),"sector":(\d+),"total_sectors":1000,"files_found":7\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(recs[1], m, rec)) << recs[1];
    EXPECT_EQ(m[1], "11.50");
    EXPECT_EQ(m[2], "115");

    // Products on disk win over the number on the screen; the step clears the estimate mode.
    fs::create_directories(run / "recovered.1");
    testsupport::write_file(run / "recovered.1" / "f1.jpg", "x");
    {
        std::lock_guard lock(shared->progress.mutex);
        // Progress fields are guarded by this mutex, which is why the test reads them back through
        // a snapshot.
        shared->progress.estimate_active = true;
    }
    testing::internal::CaptureStdout();
    // The screen claims 12 files but one lies on disk, so 1 must be reported.
    EXPECT_TRUE(salvor::screen_progress_step(*shared, st, line(900, 12), t + 1s));
    testing::internal::GetCapturedStdout();
    const auto v = salvor::snapshot(shared->progress);
    EXPECT_EQ(v.sector, 900u);
    EXPECT_EQ(v.files_found, 1u);
    EXPECT_EQ(v.pass, 1u);
    EXPECT_FALSE(v.estimate_active);
    // The time stored is the one passed in, not the current time.
    EXPECT_EQ(v.last_precise_at, t + 1s);
}

// A run that goes on from a break point counts its carving pass from 0; the user saw it as pass 1, and a
// pass count never goes back.
TEST(ScreenProgress, ResumedRunKeepsThePassNumber) {
    // A command without a saved status starts at pass 0; one that carries a status and a sector
    // has already finished that pass, so the first number to show is 1.
    EXPECT_EQ(salvor::first_pass_of("partition_i386,1,blocksize,4096,search"), 0u);
    const std::string resumed = "partition_i386,1,blocksize,4096,search,status=ext2_off,2007400";
    EXPECT_EQ(salvor::first_pass_of(resumed), 1u);

    testsupport::TempDir run;
    auto shared = shared_in(run.path());
    shared->first_pass = salvor::first_pass_of(resumed);
    salvor::ScreenProgressState st;
    testing::internal::CaptureStdout();
    // The parsed line says pass 0, and the stored first pass turns it into 1. 2421192 of 8386560
    // is 28.87 percent, shown as 28.9.
    EXPECT_TRUE(salvor::screen_progress_step(*shared, st, salvor::ParsedProgressLine{2421192, 8386560, 2, 0},
                                             ScanClock::now()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  [进度] 第1轮  28.9%  2421192/8386560 扇区"), std::string::npos) << out;
    EXPECT_EQ(salvor::snapshot(shared->progress).pass, 1u);
}

// ---- Console reader and monitor on a stand-in --------------------------------------------------

TEST(ConsoleReader, ReplaysARecordedPhotoRecConsole) {
    SKIP_UNLESS(testsupport::why_no_tool("stty"));
    testsupport::TempDir run;
    auto shared = shared_in(run.path());
    const std::string raw = testsupport::read_file(fixture_path("photorec-7.1-scan.raw"));
    // The last "cursor home, erase below" sequence marks where the goodbye begins. Everything
    // before it leaves the progress display on the screen.
    const size_t clear = raw.rfind("\x1b[H\x1b[J");
    // The recording in two writes: the progress screen, then PhotoRec's goodbye (clearing it).
    const std::string script = "stty raw -echo; head -c " + std::to_string(clear) + " '" +
                               fixture_path("photorec-7.1-scan.raw") + "'; sleep 0.5; tail -c +" +
                               std::to_string(clear + 1) + " '" + fixture_path("photorec-7.1-scan.raw") + "'";
    testing::internal::CaptureStdout();
    run_stand_in(shared, script);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(testsupport::read_file(run / "engine" / "engine-stdout.raw"), raw);
    for (const char* echo : {"  [引擎] Destination /tmp/prx/run5/recovered\n",
                             "  [引擎] Elapsed time 0h00m05s - Estimated time to completion 0h00m01\n",
                             "  [引擎] jpg: 12 recovered\n"})
        EXPECT_NE(out.find(echo), std::string::npos) << echo << "\n" << out;
    EXPECT_EQ(out.find("[引擎] Pass 1"), std::string::npos) << out;  // the progress line is never echoed
    EXPECT_NE(out.find("  [进度] 第1轮  82.5%  55335520/67108864 扇区  已落盘 12 个文件\n"), std::string::npos) << out;

    const auto recs = lines_of(testsupport::read_file(run / "engine" / "progress.jsonl"));
    ASSERT_FALSE(recs.empty());
    // 55335520 of 67108864 is 82.456 percent: 82.46 in the record and 82.5 on the console. The
    // goodbye must not add a later record, so this is the last one.
    EXPECT_TRUE(std::regex_match(recs.back(), std::regex(R"(\{"t_ms":\d+,"mode":"screen","percent":82\.46,"sector":55335520,"total_sectors":67108864,"files_found":12\})")))
        << recs.back();
    const auto v = salvor::snapshot(shared->progress);
    EXPECT_EQ(v.sector, 55335520u);
    EXPECT_EQ(v.total_sectors, 67108864u);

    // The final screen is blank (PhotoRec cleared it), then the counters.
    const std::string dump = testsupport::read_file(run / "engine" / "screen-dump.txt");
    // At least one progress line must have come from the screen itself; how many came from the raw
    // text depends on how the output was split into reads, so any number is accepted.
    EXPECT_TRUE(std::regex_match(dump, std::regex(R"(\n\n\[debug\] max_percent_seen=82\.46 last_sector=55335520 layer_screen=[1-9]\d* layer_raw=\d+\n)")))
        << dump;
    const auto c = shared->console_snapshot();
    EXPECT_TRUE(c.ended);
    EXPECT_TRUE(c.progress_seen);
    EXPECT_EQ(c.bytes, raw.size());
}

TEST(ConsoleReader, RawTailIsUsedWhenTheScreenLineDoesNotParse) {
    testsupport::TempDir run;
    auto shared = shared_in(run.path());
    // The screen's lowest "Reading sector" line is broken; the raw text still ends with a good one
    // that the screen no longer shows (erased right after it was written).
    testing::internal::CaptureStdout();
    // The escapes place text at rows 1, 5 and 10, and the last one erases row 10 right after it is
    // written. The lowest line left is the broken "1/x", so the reader falls back to the raw text
    // and finds 7/70.
    run_stand_in(shared,
                 "printf '\\033[1;1HReading sector 3/30 higher\\033[5;1HReading sector 1/x"
                 "\\033[10;1HReading sector 7/70, 2 files found\\033[2K'");
    const std::string out = testing::internal::GetCapturedStdout();
    const auto v = salvor::snapshot(shared->progress);
    // The sector is what tells the sources apart: row 1 with 3/30 would give 10.0 percent as well.
    EXPECT_EQ(v.sector, 7u);
    EXPECT_EQ(v.total_sectors, 70u);
    EXPECT_NE(testsupport::read_file(run / "engine" / "screen-dump.txt").find("layer_screen=0 layer_raw=1"),
              std::string::npos);
    EXPECT_NE(out.find("  [进度] 第1轮  10.0%  7/70 扇区  已落盘 2 个文件\n"), std::string::npos) << out;
}

TEST(ConsoleReader, StandardErrorBecomesTrimmedLines) {
    testsupport::TempDir run;
    auto shared = shared_in(run.path());
    // The first part covers a carriage return, an empty line, outer blanks and a byte that is not
    // valid UTF-8. The flood after it tests the cap.
    run_stand_in(shared, "printf 'a\\r\\nb\\n\\n  c  \\377\\n' >&2; sleep 0.2; seq 1 5000 >&2");
    const auto lines = shared->stderr_snapshot();
    ASSERT_EQ(lines.size(), 1000u);  // a flood is cut, the first lines kept
    // The carriage return and leading blanks are gone, the empty line is dropped, and the bad byte
    // has become U+FFFD. The blanks before that character stay, because they are inside the line.
    // These 3 lines leave room for 997 of the 5000 numbers.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"a", "b", "c  \xEF\xBF\xBD", "1"}));
}

TEST(ProgressMonitor, SimulatedParseFailureWritesOnlyEstimateRecords) {
    SKIP_UNLESS(testsupport::why_no_tool("stty"));
    testsupport::TempDir run;
    // The fallback delay of 60 seconds is far longer than the run, so any estimate record must
    // come from the simulated failure and not from stale progress.
    auto shared = shared_in(run.path(), /*simulate=*/true, /*fallback=*/60s);
    // The log and the carving folder are the sources an estimate draws on: the log gives the
    // phase, and the folder gives 1 file, since report.xml is PhotoRec's own.
    testsupport::write_file(run / "engine" / "photorec.log", "Analyse\nPass 0\nPass 1 (blocksize=4096)\n");
    fs::create_directories(run / "recovered.1");
    testsupport::write_file(run / "recovered.1" / "f0000010.jpg", "x");
    testsupport::write_file(run / "recovered.1" / "report.xml", "x");
    const std::string raw = fixture_path("photorec-7.1-scan.raw");
    testing::internal::CaptureStdout();
    run_stand_in(shared, "stty raw -echo; cat '" + raw + "'; sleep 2.6");
    const std::string out = testing::internal::GetCapturedStdout();

    // The raw copy stays complete; nothing else is done with the console.
    EXPECT_EQ(testsupport::read_file(run / "engine" / "engine-stdout.raw"), testsupport::read_file(raw));
    EXPECT_EQ(out.find("[引擎]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[进度] 第"), std::string::npos) << out;
    // 18446744073709551615 is UINT64_MAX, the state of `last_sector` when no progress step has
    // run; both layer counts staying 0 says the same.
    EXPECT_EQ(testsupport::read_file(run / "engine" / "screen-dump.txt"),
              "\n\n[debug] max_percent_seen=0.00 last_sector=18446744073709551615 layer_screen=0 layer_raw=0\n");

    const auto recs = lines_of(testsupport::read_file(run / "engine" / "progress.jsonl"));
    ASSERT_GE(recs.size(), 2u);
    ASSERT_LE(recs.size(), 3u);
    for (const auto& r : recs)
        EXPECT_TRUE(std::regex_match(r, std::regex(R"(\{"t_ms":\d+,"mode":"estimate","files_found":1,"phase":"第 1 轮扫描中"\})")))
            << r;
    // Switch line once, then one estimate line per record.
    const std::string sw = "  [进度] 引擎界面解析失败，已切换为估算模式（扫描本身不受影响）\n";
    // Equal first and last positions rule out a second switch message, but would also hold if
    // there were none, so the next check requires one.
    EXPECT_EQ(out.find(sw), out.rfind(sw));
    EXPECT_NE(out.find(sw), std::string::npos);
    EXPECT_NE(out.find(" ｜ 阶段: 第 1 轮扫描中 ｜ 已落盘 1 个文件 ｜ 百分比不可用（界面解析失败）\n"), std::string::npos) << out;
    EXPECT_TRUE(salvor::snapshot(shared->progress).estimate_active);
    EXPECT_FALSE(shared->console_snapshot().progress_seen);
}

// Someone who can write into the session folder must not be able to point the engine's records at
// another file: links planted under their names are replaced, never written through.
TEST(ProgressMonitor, RecordsNeverWriteThroughPlantedLinks) {
    SKIP_UNLESS(testsupport::why_no_tool("stty"));
    testsupport::TempDir run;
    fs::create_directories(run / "engine");
    const fs::path victim = run / "victim.txt";
    testsupport::write_file(victim, "keep me");
    // The links have to be in place before shared_in, because progress.jsonl is already created
    // there.
    for (const char* name : {"progress.jsonl", "engine-stdout.raw", "screen-dump.txt"})
        fs::create_symlink(victim, run / "engine" / name);
    auto shared = shared_in(run.path(), /*simulate=*/true, /*fallback=*/60s);
    testing::internal::CaptureStdout();
    run_stand_in(shared, "stty raw -echo; cat '" + fixture_path("photorec-7.1-scan.raw") + "'; sleep 2.6");
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(testsupport::read_file(victim), "keep me");
    for (const char* name : {"progress.jsonl", "engine-stdout.raw", "screen-dump.txt"})
        EXPECT_FALSE(fs::is_symlink(run / "engine" / name)) << name;
    // The records must have landed in the new regular file; an unharmed target alone would also
    // result if nothing had been written.
    EXPECT_FALSE(lines_of(testsupport::read_file(run / "engine" / "progress.jsonl")).empty());
}

TEST(ProgressMonitor, FallsBackWhenProgressIsStaleAndComesBack) {
    testsupport::TempDir run;
    auto shared = shared_in(run.path(), false, /*fallback=*/1s);
    testing::internal::CaptureStdout();
    // 1.7 seconds of silence exceed the 1 second limit and bring on estimates. The half second
    // after the progress line is too short for it to go stale, so the run ends in precise mode.
    run_stand_in(shared, "sleep 1.7; printf 'Pass 1 - Reading sector 10/100, 1 files found\\r'; sleep 0.5");
    const std::string out = testing::internal::GetCapturedStdout();
    const auto recs = lines_of(testsupport::read_file(run / "engine" / "progress.jsonl"));
    ASSERT_GE(recs.size(), 2u) << out;
    EXPECT_NE(recs.front().find(R"("mode":"estimate")"), std::string::npos) << recs.front();
    // The time must lie between 1600 and 1999 ms, which fits a line printed after 1.7 seconds and
    // counted from the start of the run.
    EXPECT_TRUE(std::regex_match(recs.back(), std::regex(R"(\{"t_ms":1[6-9]\d\d,"mode":"screen","percent":10\.00,"sector":10,"total_sectors":100,"files_found":1\})")))
        << recs.back();
    EXPECT_FALSE(salvor::snapshot(shared->progress).estimate_active);
}

// ---- The real PhotoRec -----------------------------------------------------------------------------

namespace {

std::string why_no_photorec_tools() {
    return testsupport::why_no_tools({"photorec", "mkfs.vfat", "mcopy", "mdel", "ffmpeg"});
}

// The child and the state its scan threads work on, kept together. A test ends the process first,
// then clears `running` and waits for the streams, the same order as in run_stand_in.
struct RealRun {
    platform::ChildProcess proc;
    std::shared_ptr<salvor::ScanShared> shared;
};

RealRun start_real(const fs::path& run, const std::string& device, const std::string& command) {
    // PhotoRec works in engine/photorec, because its arguments are relative to that folder:
    // "../photorec.log" lands in engine and "../../recovered" in the run folder. This also creates
    // `engine`, which make_scan_shared needs.
    fs::create_directories(run / "engine" / "photorec");
    const platform::Fd work(::open((run / "engine" / "photorec").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Taken before the start, so that record times count from the launch of PhotoRec.
    const auto t0 = ScanClock::now();
    auto proc = salvor::start_photorec("/usr/bin/photorec", work.get(), device, command);
    EXPECT_TRUE(proc.ok()) << (proc.ok() ? "" : proc.error());
    auto shared = salvor::make_scan_shared(run, {}, t0, 5s, false);
    EXPECT_TRUE(shared.ok());
    salvor::start_scan_threads(*shared, proc->take_output(), proc->take_error());
    return {std::move(*proc), *shared};
}

// Polls every 100 ms so that a hanging child fails the test instead of blocking it. At the limit
// it returns nothing and leaves the process as it is; it does not end it.
std::optional<platform::ExitStatus> wait_exit(platform::ChildProcess& p, ScanClock::duration limit) {
    const auto until = ScanClock::now() + limit;
    platform::ExitStatus st;
    int err = 0;
    while (ScanClock::now() < until) {
        if (p.try_wait(st, err) == 1) return st;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// A FAT32 image holding `files`, all deleted again.
void make_card(const fs::path& image, const std::string& size, const std::vector<fs::path>& files) {
    // `truncate` makes a sparse file, so even a large card takes little disk space. The mtools
    // commands work on the image directly, without mounting it, and `::` is the image's root.
    testsupport::sh("truncate -s " + size + " '" + image.string() + "' && mkfs.vfat -F 32 '" + image.string() +
                    "' >/dev/null");
    for (const auto& f : files) {
        testsupport::sh("mcopy -i '" + image.string() + "' '" + f.string() + "' ::");
        // Deleting on FAT frees the directory entry and the cluster chain but leaves the data in
        // place, which is what carving finds again.
        testsupport::sh("mdel -i '" + image.string() + "' ::" + f.filename().string());
    }
}

}  // namespace

TEST(RealPhotoRec, RecoversDeletedFilesByteForByteAndLeavesNothingRunning) {
    SKIP_UNLESS(why_no_photorec_tools());
    testsupport::TempDir dir;
    const std::vector<fs::path> originals = {dir / "holiday.jpg", dir / "chart.png", dir / "portrait.jpg"};
    testsupport::sh("cd '" + dir.path().string() +
                    "' && ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240 -frames:v 1 holiday.jpg"
                    " && ffmpeg -loglevel error -f lavfi -i mandelbrot=size=200x150 -frames:v 1 chart.png"
                    " && ffmpeg -loglevel error -f lavfi -i smptebars=size=240x320 -frames:v 1 portrait.jpg");
    make_card(dir / "card.img", "64M", originals);
    const fs::path run = dir / "session";

    testing::internal::CaptureStdout();
    RealRun r = start_real(run, (dir / "card.img").string(), "search");
    // Kept now because the checks at the end ask about this process after it has been waited for.
    const pid_t pid = r.proc.pid();
    const auto st = wait_exit(r.proc, 120s);
    r.shared->running = false;
    const bool drained = r.shared->wait_streams_ended(10s);
    testing::internal::GetCapturedStdout();
    // Checked only after the streams are drained and the capture is ended, so a failure here does
    // not leave standard output redirected for the tests that follow.
    ASSERT_TRUE(st.has_value()) << "PhotoRec did not end by itself";
    EXPECT_EQ(st->code, 0);
    EXPECT_TRUE(drained);

    // PhotoRec 7.1 starts with recovered.1; every deleted file comes back identical.
    ASSERT_TRUE(fs::is_directory(run / "recovered.1"));
    // Products have new names, so they are compared by content. A multiset also notices a file
    // that was recovered twice.
    std::multiset<std::string> got, want;
    for (const auto& f : originals) want.insert(testsupport::read_file(f));
    for (const auto& e : fs::directory_iterator(run / "recovered.1"))
        if (!salvor::is_photorec_own_file(e.path().filename().string()))
            got.insert(testsupport::read_file(e.path()));
    // Compared inside EXPECT_TRUE so that a failure prints the number of products rather than raw
    // picture data.
    EXPECT_TRUE(got == want) << got.size() << " products";
    EXPECT_TRUE(fs::exists(run / "recovered.1" / "report.xml"));
    EXPECT_EQ(salvor::count_recovered_files(run, {}), 3u);
    EXPECT_EQ(salvor::photorec_log_phase(run / "engine" / "photorec.log"), "已完成");
    EXPECT_EQ(testsupport::read_file(run / "engine" / "engine-stdout.raw").rfind("PhotoRec 7.1", 0), 0u);
    EXPECT_TRUE(fs::exists(run / "engine" / "screen-dump.txt"));
    EXPECT_TRUE(r.shared->stderr_snapshot().empty());

    // The entry disappears only when the process has been reaped, so this rules out a zombie as
    // well. The next check covers other members of the session the child led on its terminal.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/stat"));
    EXPECT_EQ(platform::count_session_members(pid), 0u);
    EXPECT_EQ(processes_mentioning(dir.path().string()), 0u);
}

TEST(RealPhotoRec, ConsoleBreakStopsALongScan) {
    SKIP_UNLESS(why_no_photorec_tools());
    testsupport::TempDir dir;
    testsupport::sh("cd '" + dir.path().string() +
                    "' && ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120 -frames:v 1 a.jpg");
    make_card(dir / "big.img", "32G", {dir / "a.jpg"});  // sparse; PhotoRec needs about a minute
    const fs::path run = dir / "session";

    testing::internal::CaptureStdout();
    RealRun r = start_real(run, (dir / "big.img").string(), "search");
    salvor::ScanProgressValues v;
    // Waits up to 300 times 100 ms, that is 30 seconds, for the first sector above 0, so that the
    // interrupt arrives during a scan and not during startup.
    for (int i = 0; i < 300; ++i) {
        v = salvor::snapshot(r.shared->progress);
        if (v.sector > 0) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(v.sector, 0u) << "no progress line parsed";
    // 32 GiB divided by sectors of 512 bytes is 67108864.
    EXPECT_EQ(v.total_sectors, 67108864u);
    EXPECT_EQ(v.pass, 0u);  // the block-size pass reads the whole nearly empty card first
    EXPECT_EQ(salvor::photorec_stall(*r.shared, r.proc, ScanClock::now()).kind, salvor::PhotoRecStall::None);

    ASSERT_TRUE(r.proc.interrupt_group());
    const auto st = wait_exit(r.proc, 3s);
    r.shared->running = false;
    EXPECT_TRUE(r.shared->wait_streams_ended(5s));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.has_value()) << "PhotoRec ignored SIGINT";
    EXPECT_EQ(st->signal, SIGINT);
    // A death by signal is reported the way a shell does it: 128 + 2 for SIGINT is 130.
    EXPECT_EQ(st->code, 130);
    EXPECT_NE(testsupport::read_file(run / "engine" / "photorec.log").find("SIGINT detected"), std::string::npos);
    EXPECT_FALSE(fs::exists(run / "engine" / "photorec" / "photorec.ses"));
    const auto recs = lines_of(testsupport::read_file(run / "engine" / "progress.jsonl"));
    ASSERT_FALSE(recs.empty());
    // The first record is already a precise one, so the estimate mode did not step in before
    // PhotoRec showed its progress.
    EXPECT_NE(recs.front().find(R"("mode":"screen")"), std::string::npos);
    EXPECT_EQ(processes_mentioning(dir.path().string()), 0u);
}

TEST(RealPhotoRec, APromptIsSeenAndTheProcessEnded) {
    SKIP_UNLESS(why_no_photorec_tools());
    testsupport::TempDir dir;
    make_card(dir / "card.img", "64M", {});
    const fs::path run = dir / "session";
    testing::internal::CaptureStdout();
    RealRun r = start_real(run, (dir / "card.img").string(), "inter");  // "inter": PhotoRec's menus
    salvor::StallLimits limits;
    // Shortened so that a menu waiting for a key is recognised after one quiet second. The loop
    // allows 150 times 100 ms, or 15 seconds, and stops at the first verdict.
    limits.prompt_quiet = 1s;
    salvor::StallVerdict verdict;
    for (int i = 0; i < 150 && verdict.kind == salvor::PhotoRecStall::None; ++i) {
        std::this_thread::sleep_for(100ms);
        verdict = salvor::photorec_stall(*r.shared, r.proc, ScanClock::now(), limits);
    }
    EXPECT_EQ(verdict.kind, salvor::PhotoRecStall::Prompt);
    EXPECT_EQ(verdict.screen_line, ">[ Search ]  [Options ]  [File Opt]  [  Quit  ]");
    // PhotoRec would sit at its menu for ever, so the test ends it. The wait that follows reaps
    // it, and only then are the streams expected to end.
    r.proc.terminate();
    platform::ExitStatus st;
    ASSERT_TRUE(r.proc.wait(st));
    r.shared->running = false;
    EXPECT_TRUE(r.shared->wait_streams_ended(5s));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(processes_mentioning(dir.path().string()), 0u);
}

TEST(RealPhotoRec, MissingDeviceEndsWithItsMessage) {
    SKIP_UNLESS(why_no_photorec_tools());
    testsupport::TempDir dir;
    testing::internal::CaptureStdout();
    RealRun r = start_real(dir / "session", (dir / "nothing.img").string(), "search");
    const auto st = wait_exit(r.proc, 30s);
    r.shared->running = false;
    EXPECT_TRUE(r.shared->wait_streams_ended(5s));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1);
    // The reason is taken from the raw console copy, since PhotoRec prints it on its terminal.
    EXPECT_NE(testsupport::read_file(dir / "session" / "engine" / "engine-stdout.raw").find("Unable to open file or device"),
              std::string::npos);
    EXPECT_FALSE(r.shared->console_snapshot().progress_seen);
}

// ---- The leftover count --------------------------------------------------------------------------

// What a run leaves of PhotoRec is what is left of the program it started, wherever that was handed
// since: another PhotoRec on the machine, another user's under the very same name, is none of it.
TEST(LeftoverCount, CountsOnlyWhatThisRunLeft) {
    SKIP_UNLESS(testsupport::why_no_tools({"pgrep", "setpriv"}));
    testsupport::TempDir dir;
    // The other user must be able to enter the folder and run the copy in it, and temporary
    // folders are often closed to everyone but their owner.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path photorec = dir / "photorec";  // a copy named so, of a program that only waits
    fs::copy_file("/bin/sleep", photorec);
    ASSERT_EQ(::chmod(photorec.c_str(), 0755), 0);
    // pgrep prints one process id per line, so the number of lines is the number of matches. `-x`
    // compares the whole process name, which comes from the file name of the program; `which`
    // narrows the search, here to a session.
    const auto running = [](const std::vector<std::string>& which) {
        std::vector<std::string> argv{"pgrep"};
        argv.insert(argv.end(), which.begin(), which.end());
        argv.insert(argv.end(), {"-x", "photorec"});
        return lines_of(testsupport::run(argv).out).size();
    };

    // Another user's, started apart from this process.
    const std::string user = std::to_string(testsupport::kUser);
    // Changing the user needs root. Without it, the second process runs under the same user, and
    // the test still tells the two apart by session.
    const std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups " : "";
    // Output goes to /dev/null so that the background process does not hold the command's output
    // open for 60 seconds. setpriv replaces itself with the program, so `$!` is the id of the
    // copy.
    const pid_t other = std::stoi(testsupport::sh(as_user + testsupport::q(photorec) + " 60 >/dev/null 2>&1 & echo $!"));

    // This run's: started on a terminal as PhotoRec is, it leaves one behind that outlives the terminal.
    platform::SpawnRequest req;
    // An ignored signal stays ignored across exec, so the copy survives the hangup sent when the
    // shell, as session leader, exits. The argument after the script becomes `$0`, the path of the
    // copy. Without job control the copy stays in the shell's process group, which is how the
    // group kill at the end reaches it.
    req.argv = {"/bin/sh", "-c", "trap '' HUP; \"$0\" 60 & exit 0", photorec.string()};
    req.terminal = true;
    platform::ChildProcess started;
    ASSERT_EQ(platform::spawn(req, started), 0);
    platform::ExitStatus st;
    ASSERT_TRUE(started.wait(st));
    // A child started on a terminal leads its own session, so its process id names the session
    // even after it has exited.
    const std::string session = std::to_string(started.pid());
    const auto other_runs = [&] { return testsupport::read_file("/proc/" + std::to_string(other) + "/comm") == "photorec\n"; };
    // Until exec has happened a process still carries the name of the shell or of setpriv, so both
    // are polled, for at most 250 times 20 ms, or 5 seconds.
    for (int i = 0; i < 250 && (running({"-s", session}) < 1 || !other_runs()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(running({"-s", session}), 1u) << "the leftover did not start";
    ASSERT_TRUE(other_runs());

    // Two processes named "photorec" run at this point, and exactly the one in this run's session
    // may be counted.
    EXPECT_EQ(salvor::count_photorec_processes(photorec.string(), started.pid()), 1u);

    ::kill(-started.pid(), SIGKILL);
    ::kill(other, SIGKILL);
}

TEST(StartPhotoRec, ArgumentsAndStartFailure) {
    EXPECT_EQ(salvor::photorec_arguments("/dev/sdz", "search"),
              (std::vector<std::string>{"/log", "/logname", "../photorec.log", "/d", "../../recovered", "/cmd",
                                        "/dev/sdz", "search"}));
    testsupport::TempDir dir;
    fs::create_directories(dir / "engine");
    const platform::Fd engine(::open((dir / "engine").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A program that does not exist must come back as an error from the start itself, not as a
    // child that exits with a failure code.
    auto p = salvor::start_photorec((dir / "no-photorec").string(), engine.get(), "x", "search");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "启动 PhotoRec 失败: 找不到这个文件或文件夹 (os error 2)");
    EXPECT_EQ(salvor::count_photorec_processes((dir / "no-such-program").string(), 0), 0u);

    auto bad = salvor::make_scan_shared(dir / "missing", {}, ScanClock::now(), 5s, false);
    ASSERT_FALSE(bad.ok());
    // Only the beginning is compared, because the system's reason follows it.
    EXPECT_EQ(bad.error().rfind("创建 progress.jsonl 失败: ", 0), 0u) << bad.error();
}
