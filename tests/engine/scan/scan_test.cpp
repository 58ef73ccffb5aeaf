// The scan command's own logic without PhotoRec: options, resume rules, the report and its products,
// the cancel file and the completion watch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "engine/scan/scan.h"
#include "engine/scan/scanreport.h"
#include "engine/scan/scanresume.h"
#include "engine/scan/scanrun.h"
#include "tests/support.h"

using namespace salvor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

// ---- Options ---------------------------------------------------------------------------------------------

TEST(ScanOptions, UsageErrors) {
    struct Case {
        Args args;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {{}, "缺少 --device"},
             {{"--device"}, "缺少 --device"},
             {{"--device", ""}, "缺少 --device"},
             {{"--verify"}, "缺少 --device"},
             {{"--device", "X", "extra"}, "未知参数: extra"},
             {{"--out=D", "--device", "X"}, "未知参数: --out=D"},
             {{"--device", "X", "--Verify"}, "未知参数: --Verify"},
             {{"-d", "X"}, "未知参数: -d"},
             // Parsing stops at the first stranger, before the device is looked at.
             {{"bogus", "--device"}, "未知参数: bogus"},
         }) {
        auto r = parse_scan_options(c.args);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(ScanOptions, ValuesDefaultsAndLastOneWins) {
    auto r = parse_scan_options({"--device", "D"});
    ASSERT_TRUE(r);
    const ScanOptions& d = *r;
    EXPECT_EQ(d.device, "D");
    EXPECT_EQ(d.cmd, "search");
    EXPECT_EQ(d.photorec, default_photorec_path());
    EXPECT_FALSE(d.verify);
    EXPECT_EQ(d.timeout, 3600s);
    EXPECT_EQ(d.fallback_after, 5s);
    EXPECT_EQ(d.live_rate, 3u);
    EXPECT_FALSE(d.cancel_after);
    EXPECT_FALSE(d.out || d.sessions_root || d.resume_session || d.target || d.cancel_file);

    struct Case {
        Args extra;
        std::function<void(const ScanOptions&)> check;
    };
    const std::vector<Case> cases = {
        {{"--live-rate", "0"}, [](auto& o) { EXPECT_EQ(o.live_rate, 1u); }},
        {{"--live-rate", "500"}, [](auto& o) { EXPECT_EQ(o.live_rate, 60u); }},
        {{"--live-rate", "-1"}, [](auto& o) { EXPECT_EQ(o.live_rate, 3u); }},
        {{"--live-rate", "1.5"}, [](auto& o) { EXPECT_EQ(o.live_rate, 3u); }},
        {{"--live-rate", "99999999999"}, [](auto& o) { EXPECT_EQ(o.live_rate, 3u); }},
        {{"--fallback-after-sec", "0"}, [](auto& o) { EXPECT_EQ(o.fallback_after, 1s); }},
        {{"--fallback-after-sec", "+"}, [](auto& o) { EXPECT_EQ(o.fallback_after, 5s); }},
        {{"--timeout-sec", "+20"}, [](auto& o) { EXPECT_EQ(o.timeout, 20s); }},
        {{"--timeout-sec", "0"}, [](auto& o) { EXPECT_EQ(o.timeout, 0s); }},
        {{"--timeout-sec", " 20"}, [](auto& o) { EXPECT_EQ(o.timeout, 3600s); }},
        {{"--timeout-sec"}, [](auto& o) { EXPECT_EQ(o.timeout, 3600s); }},
        {{"--cancel-after-ms", "0"}, [](auto& o) { EXPECT_EQ(o.cancel_after, 0ms); }},
        {{"--cancel-after-ms", "5000", "--cancel-after-ms", "x"}, [](auto& o) { EXPECT_FALSE(o.cancel_after); }},
        // A huge value is a timer that never fires, and must not overflow the clock it is compared with.
        {{"--cancel-after-ms", "18446744073709551615"},
         [](auto& o) {
             ASSERT_TRUE(o.cancel_after);
             EXPECT_GT(*o.cancel_after, std::chrono::hours(24 * 365 * 50));
             EXPECT_GT(std::chrono::steady_clock::now().time_since_epoch() + *o.cancel_after,
                       std::chrono::steady_clock::now().time_since_epoch());
         }},
        {{"--verify", "--no-hash"}, [](auto& o) { EXPECT_FALSE(o.verify); }},
        {{"--no-hash", "--verify"}, [](auto& o) { EXPECT_TRUE(o.verify); }},
        {{"--out", "--verify"},
         [](auto& o) {
             EXPECT_EQ(o.out, "--verify");
             EXPECT_FALSE(o.verify);
         }},
        {{"--out", "D", "--out"}, [](auto& o) { EXPECT_FALSE(o.out); }},
        {{"--sessions-root", ""}, [](auto& o) { EXPECT_EQ(o.sessions_root, ""); }},
        {{"--photorec"}, [](auto& o) { EXPECT_EQ(o.photorec, default_photorec_path()); }},
        {{"--cmd", "a,b", "--cmd"}, [](auto& o) { EXPECT_EQ(o.cmd, "a,b"); }},
        {{"--target", "E:\\恢复", "--resume-session", "S", "--cancel-file", "C"},
         [](auto& o) {
             EXPECT_EQ(o.target, "E:\\恢复");
             EXPECT_EQ(o.resume_session, "S");
             EXPECT_EQ(o.cancel_file, "C");
         }},
        {{"--simulate-parse-fail", "--live-preview"},
         [](auto& o) {
             EXPECT_TRUE(o.simulate_parse_fail);
             EXPECT_TRUE(o.live_preview);
         }},
        {{"--device", "E"}, [](auto& o) { EXPECT_EQ(o.device, "E"); }},
    };
    for (const auto& c : cases) {
        Args args{"--device", "D"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto p = parse_scan_options(args);
        ASSERT_TRUE(p) << p.error();
        SCOPED_TRACE(testing::PrintToString(c.extra));
        c.check(*p);
    }
}

TEST(ScanOptions, SessionsRootFromEnvironment) {
    const char* old = std::getenv("RECOVERY_SESSIONS_ROOT");
    std::string saved = old ? old : "";
    setenv("RECOVERY_SESSIONS_ROOT", "   ", 1);
    EXPECT_TRUE(default_sessions_root().ends_with("sessions"));
    EXPECT_NE(default_sessions_root(), "   ");
    setenv("RECOVERY_SESSIONS_ROOT", " /tmp/a b ", 1);
    EXPECT_EQ(default_sessions_root(), " /tmp/a b ");
    if (old) setenv("RECOVERY_SESSIONS_ROOT", saved.c_str(), 1);
    else unsetenv("RECOVERY_SESSIONS_ROOT");
    EXPECT_TRUE(std::regex_match(new_session_id("1a2b3c4d"), std::regex(R"(\d{8}-\d{6}-1a2b3c4d)")));
}

// ---- Resume ---------------------------------------------------------------------------------------------

TEST(ScanResume, RebuildsTheCommandFromTheResumeFile) {
    struct Case {
        std::string line;
        std::optional<uint64_t> screen;
        std::string want;  // command, or the error text
        bool from_start = false;
        std::optional<uint64_t> whole_from = std::nullopt;
    };
    const std::string refuse_format = "断点文件格式不认识，只能从头扫";
    const std::string no_params = "断点文件里没有扫描参数，只能从头扫";
    const std::string no_position = "上次没记录到断点位置（扫描可能刚开始），只能从头扫";
    for (const Case& c : std::vector<Case>{
             // Only the partition and the block size are carried over, in the engine's own words: the
             // file is the user's, and no option or menu of hers reaches PhotoRec.
             {"dev partition_none,255,blocksize,4096,fileopt,jpg,disable,options,keep_corrupted_file,freespace,"
              "search,status=ext2_off,120,inter",
              500, "partition_none,255,blocksize,4096,search,status=ext2_off,500"},
             {"dev partition_i386,2,blocksize,512,search,status=ext2_off,300,C", 200,
              "partition_i386,2,blocksize,512,search,status=ext2_off,300"},
             {"dev 3,inter,geometry,1,2,3,blocksize,1000,search", 42, "3,search,status=ext2_off,42"},
             {"dev expert,blocksize,x,blocksize,1024,search", 42, "blocksize,1024,search,status=ext2_off,42"},
             {"  /dev/sdb  search,status=ext2_off,+77  ", std::nullopt, "search,status=ext2_off,77"},
             {"dev search", 42, "search,status=ext2_off,42"},
             {"dev search", std::nullopt, no_position},
             {"dev search,status=ext2_off,0,inter", std::nullopt, no_position},
             {"dev search,status=ext2_off,x", std::nullopt, no_position},
             // Only the pass the engine's own runs save themselves in: no mode or brute-force pass of PhotoRec's.
             {"dev search,status=ext2_on_bf,9", std::nullopt, refuse_format},
             {"dev search,status=ext2_off_bf,9", 9, refuse_format},
             {"dev search,status=ext2_on,9", 9, refuse_format},
             {"dev search,status=unformat,9", 9, refuse_format},
             // Written at PhotoRec's start: the carving pass's own position is where to go on from...
             {"dev partition_none,255,blocksize,512,fileopt,search,status=find_offset,inter", 900,
              "partition_none,255,blocksize,512,search,status=ext2_off,900"},
             // ...and without one nothing was carved yet.
             {"dev search,status=find_offset,5000", std::nullopt, "search", true},
             // The file the run was still writing began before where it got to: it is carved again whole.
             {"dev search,status=ext2_off,120", 500, "search,status=ext2_off,300", false, 300},
             {"dev search,status=find_offset,inter", 900, "search,status=ext2_off,700", false, 700},
             {"dev search,status=ext2_off,120", 500, "search,status=ext2_off,500", false, 800},
             {"dev search,status=ext2_off,120", 500, "search", true, 0},
             {"", 5, refuse_format},
             {"onlyoneword", 5, refuse_format},
             {"word   ", 5, refuse_format},
             {"dev  \t ", 5, refuse_format},
         }) {
        SCOPED_TRACE(c.line);
        auto r = rebuild_resume_command(c.line, c.screen, c.whole_from);
        if (c.want == refuse_format || c.want == no_params || c.want == no_position) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.want);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->command, c.want);
            EXPECT_EQ(r->from_start, c.from_start);
        }
    }
}

// A break point is checked against what is known of its run without it: a position past the card, or a
// block size other than its carving pass's, is not taken, and the plan says why and where it goes on from.
TEST(ScanResume, ABreakPointThatIsNotTheRunsOwnIsNotTaken) {
    const RunBounds run{131072, 512};
    struct Case {
        std::string line;
        std::optional<uint64_t> screen;
        std::string want;
        bool from_start;
        std::string distrusted;
    };
    const std::string past = "断点文件里记的位置（第 999999 扇区）超出了这张卡（一共只有 131072 扇区），没有用它：";
    const std::string other = "断点文件里的块大小（8192 字节）和上次扫描用的（512 字节）不一样，没有用它：";
    for (const Case& c : std::vector<Case>{
             {"dev partition_none,blocksize,512,search,status=ext2_off,999999", 60000,
              "partition_none,blocksize,512,search,status=ext2_off,60000", false, past + "这次从上次扫描进度记下的位置接着扫"},
             {"dev partition_none,blocksize,512,search,status=ext2_off,999999", std::nullopt, "partition_none,blocksize,512,search",
              true, past + "这次从头开始扫"},
             {"dev partition_i386,1,blocksize,8192,search,status=ext2_off,5000", 3000,
              "partition_i386,1,blocksize,512,search,status=ext2_off,3000", false, other + "这次从上次扫描进度记下的位置接着扫"},
             {"dev blocksize,8192,search,status=find_offset", std::nullopt, "blocksize,512,search", true,
              other + "这次从头开始扫"},
             // Its own: taken as ever.
             {"dev partition_none,blocksize,512,search,status=ext2_off,131072", 3000,
              "partition_none,blocksize,512,search,status=ext2_off,131072", false, ""},
         }) {
        SCOPED_TRACE(c.line);
        auto r = rebuild_resume_command(c.line, c.screen, std::nullopt, run);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->command, c.want);
        EXPECT_EQ(r->from_start, c.from_start);
        EXPECT_EQ(r->distrusted, c.distrusted);
    }
    // Where the run's block size is not known, the file's stands.
    auto r = rebuild_resume_command("dev blocksize,8192,search,status=ext2_off,5000", 3000, std::nullopt, {131072, 0});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->command, "blocksize,8192,search,status=ext2_off,5000");
}

TEST(ScanResume, ScreenPositionIgnoresTheOffsetPass) {
    auto rec = [](uint64_t s, uint64_t files = 0) {
        return fmt::format("{{\"t_ms\":1,\"mode\":\"screen\",\"percent\":1.00,\"sector\":{},\"total_sectors\":9,"
                           "\"files_found\":{}}}\n",
                           s, files);
    };
    auto position = [](const std::string& text, bool offset_pass_ran) {
        auto p = carving_screen_position(text, offset_pass_ran);
        EXPECT_TRUE(p) << p.error();
        return p ? *p : std::nullopt;
    };
    const std::string est = "{\"t_ms\":9,\"mode\":\"estimate\",\"files_found\":3,\"phase\":\"x\"}\n";
    // The offset pass ran to 900, the carving pass had reached 300 when the scan stopped.
    const std::string two_passes = rec(500) + rec(900) + rec(100) + rec(300) + est;
    EXPECT_EQ(position(two_passes, true), 300u);
    // Only the offset pass wrote records: its 900 says nothing about what was carved.
    EXPECT_EQ(position(rec(500) + rec(900) + est, true), std::nullopt);
    // A short offset pass whose last record came before the carving pass passed it: the carving pass's
    // records are known by the files they found.
    EXPECT_EQ(position(rec(2712) + rec(9648, 3) + rec(1193216, 45) + est, true), 1193216u);
    // A run without the offset pass (a resumed one) carves from its first record on.
    EXPECT_EQ(position(rec(500) + rec(900) + est, false), 900u);
    // A screen record without a sector is passed over; the last one with a sector counts, and the
    // members of a nested object are not the record's.
    EXPECT_EQ(position(rec(50) + "{\"mode\":\"screen\"}\n" + "{\"mode\":\"screen\",\"sector\": 70}\n" +
                           "{\"mode\":\"screen\",\"x\":{\"sector\":2388},\"sector\":80}\n",
                       false),
              80u);
    EXPECT_EQ(position("", false), std::nullopt);
    // A line that is no record of ours refuses the whole file, naming its line.
    for (const auto& [line, message] : std::vector<std::pair<std::string, std::string>>{
             {"{\"mode\":\"screen\",\"sector\":x}", "progress.jsonl 第 2 行不是有效的 JSON"},
             {"garbage", "progress.jsonl 第 2 行不是有效的 JSON"},
             {"{\"mode\":\"screen\",\"sector\":99999999999999999999}",
              "progress.jsonl 第 2 行：\"sector\" 应是 0 到 18446744073709551615 之间的整数"},
             {"{\"mode\":\"screen\",\"sector\":20,\"sector\":30}", "progress.jsonl 第 2 行：\"sector\" 出现了不止一次"},
             {"{\"mode\":1,\"sector\":20}", "progress.jsonl 第 2 行：\"mode\" 应是文字，却是数"},
         }) {
        auto p = carving_screen_position(rec(50) + line + "\n" + rec(60), false);
        ASSERT_FALSE(p) << line;
        EXPECT_EQ(p.error(), message);
    }
}

TEST(ScanResume, PlanFromTheSessionFolder) {
    TempDir t;
    fs::create_directories(t / "engine");
    auto missing = plan_resume(t.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("读不到断点文件 " + (t / "engine" / "photorec" / "photorec.ses").string() +
                                            "（只能从头扫）: "))
        << missing.error();

    // A session of the engine before keeps its break point in the engine folder itself.
    write_file(t / "engine" / "photorec.ses",
               "#1797169009\r\n/dev/sdb partition_none,blocksize,512,search,status=ext2_off,2051,inter\r\n0-2050\n");
    write_file(t / "engine" / "photorec.log", "Pass 0 (blocksize=512) STATUS_FIND_OFFSET\nPass 1 (blocksize=512)\n");
    write_file(t / "engine" / "progress.jsonl",
               "{\"t_ms\":1,\"mode\":\"screen\",\"percent\":1.00,\"sector\":9000,\"total_sectors\":9,\"files_found\":0}\n"
               "{\"t_ms\":2,\"mode\":\"screen\",\"percent\":1.00,\"sector\":3000,\"total_sectors\":9,\"files_found\":0}\n");
    auto plan = plan_resume(t.path());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->command, "partition_none,blocksize,512,search,status=ext2_off,3000");
    // PhotoRec's own working folder holds it now, and wins.
    fs::create_directories(t / "engine" / "photorec");
    write_file(t / "engine" / "photorec" / "photorec.ses",
               "#1797169009\n/dev/card partition_none,blocksize,1024,search,status=ext2_off,2051\n");
    plan = plan_resume(t.path());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->command, "partition_none,blocksize,1024,search,status=ext2_off,3000");
    fs::remove_all(t / "engine" / "photorec");

    // Without the log the offset pass may have run: one pass of records is not trusted.
    fs::remove(t / "engine" / "photorec.log");
    write_file(t / "engine" / "progress.jsonl",
               "{\"t_ms\":1,\"mode\":\"screen\",\"percent\":1.00,\"sector\":9000,\"total_sectors\":9,\"files_found\":0}\n");
    plan = plan_resume(t.path());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->command, "partition_none,blocksize,512,search,status=ext2_off,2051");

    write_file(t / "engine" / "photorec.ses", "#1\n/dev/sdb \xff\xfe\n");
    auto bad = plan_resume(t.path());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("读不到断点文件 ")) << bad.error();
}

// PhotoRec lists a product in its run's report once it is finished, writing the report in pieces; a
// run ended while writing a file leaves that file, and maybe the last few finished ones, unlisted.
TEST(ScanResume, GoesBackToTheFirstFileTheLastRunMayHaveLeftCutOff) {
    TempDir t;
    auto product = [&](const std::string& rel) {
        fs::create_directories((t / rel).parent_path());
        write_file(t / rel, "x");
    };
    auto report = [&](const std::string& dir, std::initializer_list<const char*> names) {
        std::string xml = "<dfxml>\n";
        for (const char* n : names) xml += fmt::format("  <fileobject>\n    <filename>{}</filename>\n", n);
        write_file(t / dir / "report.xml", xml);
    };
    // An earlier run, resumed since: what it left unlisted was taken care of by that resume.
    product("recovered.1/f0000050.jpg");
    report("recovered.1", {});
    // The last run filled recovered.2 and went on in recovered.3, which has no report of its own.
    for (const char* n : {"f0001000.jpg", "f0001200_holiday.zip", "f0001500.mp4", "f0002000.jpg"})
        product(fmt::format("recovered.2/{}", n));
    report("recovered.2", {"f0001000.jpg", "f0001200_holiday.zip", "recovered.3/f0002600.jpg"});
    product("recovered.3/f0002600.jpg");
    product("recovered.3/f0003100.zip");
    product("recovered.3/notes.txt");

    struct Case {
        const char* label;
        uint64_t reached;
        bool cut_short;
        std::optional<uint64_t> want;
    };
    for (const Case& c : {Case{"stopped", 3200, false, 1500u}, Case{"card pulled", 3200, true, 1500u}}) {
        SCOPED_TRACE(c.label);
        auto limit = whole_file_limit(t.path(), c.reached, c.cut_short);
        ASSERT_TRUE(limit) << limit.error();
        EXPECT_EQ(*limit, c.want);
    }
    // Every file listed: a stopped run goes on where it got to; where the card stopped answering, the
    // file being read there is taken again.
    report("recovered.2", {"f0001000.jpg", "f0001200_holiday.zip", "f0001500.mp4", "f0002000.jpg",
                           "f0002600.jpg", "f0003100.zip"});
    for (const Case& c : {Case{"stopped", 3200, false, std::nullopt}, Case{"card pulled", 2700, true, 2600u},
                          Case{"pulled before any file", 900, true, std::nullopt}}) {
        SCOPED_TRACE(c.label);
        auto limit = whole_file_limit(t.path(), c.reached, c.cut_short);
        ASSERT_TRUE(limit) << limit.error();
        EXPECT_EQ(*limit, c.want);
    }
    // A run without a report lists nothing as finished.
    fs::remove(t / "recovered.2" / "report.xml");
    fs::remove(t / "recovered.1" / "report.xml");
    EXPECT_EQ(*whole_file_limit(t.path(), 3200, false), 50u);
}

TEST(ScanResume, ACardPulledMidScanGoesOnWhereReadingStopped) {
    TempDir t;
    fs::create_directories(t / "engine");
    write_file(t / "scan-report.json", "{\n  \"canceled\": false,\n  \"files\": [\n  ],\n  \"cut_short\": true\n}\n");
    write_file(t / "engine" / "photorec.log",
               "Pass 0 (blocksize=512) STATUS_FIND_OFFSET\nPass 1 (blocksize=512) STATUS_EXT2_OFF\n"
               "file_pread(3,904,buffer,8200(8/0/1)) read err: Input/output error\n");
    write_file(t / "engine" / "progress.jsonl",
               "{\"t_ms\":1,\"mode\":\"screen\",\"percent\":1.00,\"sector\":900,\"total_sectors\":9,\"files_found\":0}\n"
               "{\"t_ms\":2,\"mode\":\"screen\",\"percent\":1.00,\"sector\":9000,\"total_sectors\":9,\"files_found\":4}\n");
    auto plan = plan_resume(t.path());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->command, "search,status=ext2_off,8200");
    // The file PhotoRec was reading when the card went is carved again from its start.
    fs::create_directories(t / "recovered.1");
    write_file(t / "recovered.1" / "f0007000.mp4", "x");
    write_file(t / "recovered.1" / "report.xml", "<filename>f0007000.mp4</filename>\n");
    plan = plan_resume(t.path());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->command, "search,status=ext2_off,7000");
    // Stopped by the user once the card had gone (the window saw it missing): its break point and the
    // progress PhotoRec made reading nothing lie past where reading stopped.
    write_file(t / "scan-report.json", "{\n  \"canceled\": true,\n  \"cut_short\": false\n}\n");
    write_file(t / "engine" / "photorec.ses", "#1\n/dev/sdb search,status=ext2_off,9500,inter\n");
    plan = plan_resume(t.path());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->command, "search,status=ext2_off,7000");
    // Pulled as PhotoRec started, before it read her table: it searched the whole card in its stead, by
    // another grid, and failed at its first carving read. Its sectors name no place in her partition,
    // which the resume searches: it reads all of it.
    fs::remove(t / "engine" / "photorec.ses");
    fs::remove_all(t / "recovered.1");
    for (const char* stand_in : {"Partition table type: Intel\nAnalyse\n"
                                 "     No partition             0   0  1    66  74  8    1064960 [Whole disk]\n",
                                 "Partition table type defaults to None\nAnalyse\n"
                                 "   P Unknown                  0   0  1    66  74  8    1064960\n"}) {
        write_file(t / "scan-report.json", "{\n  \"cut_short\": true\n}\n");
        write_file(t / "engine" / "photorec.log",
                   "Disk /dev/sdb - 545 MB / 520 MiB - CHS 67 255 63 (RO), sector size=512\n" + std::string(stand_in) +
                       "Pass 0 (blocksize=512) STATUS_FIND_OFFSET\nPass 1 (blocksize=512) STATUS_EXT2_OFF\n"
                       "file_pread(3,1,buffer,19(0/0/20)) read err: Input/output error\n");
        write_file(t / "engine" / "progress.jsonl",
                   "{\"t_ms\":2,\"mode\":\"screen\",\"percent\":0.00,\"sector\":19,\"total_sectors\":1064960,"
                   "\"files_found\":1}\n");
        plan = plan_resume(t.path());
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->command, "search") << stand_in;
        EXPECT_TRUE(plan->from_start);
    }
    // Cut short before the search got anywhere (the card pulled as PhotoRec started): the resume reads
    // the whole card.
    write_file(t / "scan-report.json", "{\n  \"cut_short\": true\n}\n");
    write_file(t / "engine" / "photorec.log", "file_pread(3,127,buffer,1064833(0/0/1)) read err: Partial read\n"
                                              "Pass 0 (blocksize=512) STATUS_FIND_OFFSET\n");
    write_file(t / "engine" / "progress.jsonl", "");
    plan = plan_resume(t.path());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->command, "search");
    EXPECT_TRUE(plan->from_start);
    // The card gone, its log not saying where its reads began to fail: the report's stop point, the last
    // place read while the card was in, is where it goes on from, not PhotoRec's position over the card
    // gone; and a bad block the search read on past is no stop.
    write_file(t / "engine" / "photorec.log", "Pass 0 (blocksize=512) STATUS_FIND_OFFSET\n"
                                              "Pass 1 (blocksize=512) STATUS_EXT2_OFF\n"
                                              "file_pread(3,8,buffer,100(0/0/1)) read err: Input/output error\n");
    write_file(t / "engine" / "progress.jsonl",
               "{\"t_ms\":2,\"mode\":\"screen\",\"percent\":15.00,\"sector\":20000,\"total_sectors\":131072,"
               "\"files_found\":1}\n");
    write_file(t / "scan-report.json", "{\n  \"stop_sector\": 4480,\n  \"cut_short\": true\n}\n");
    plan = plan_resume(t.path());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->command, "search,status=ext2_off,4480");
    // Stopped by her after the search had read on past a bad block: the block is no stop point.
    write_file(t / "scan-report.json", "{\n  \"canceled\": true,\n  \"cut_short\": false\n}\n");
    write_file(t / "engine" / "photorec.ses", "#1\n/dev/sdb search,status=ext2_off,15000,inter\n");
    plan = plan_resume(t.path());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->command, "search,status=ext2_off,20000");
    fs::remove(t / "engine" / "photorec.ses");
    // A scan that ended normally has nothing to go on from.
    write_file(t / "scan-report.json", "{\n  \"cut_short\": false\n}\n");
    EXPECT_FALSE(plan_resume(t.path()));
}

TEST(ScanResume, EarlierReport) {
    TempDir t;
    auto earlier = read_earlier_report(t.path());
    ASSERT_TRUE(earlier) << earlier.error();
    EXPECT_EQ(earlier->elapsed_sec, 0.0);
    EXPECT_FALSE(earlier->cut_short);
    struct Case {
        std::string report;
        double elapsed;
        bool cut_short;
    };
    for (const Case& c : std::vector<Case>{
             {"{\n  \"elapsed_sec\": 3.000,\n  \"total_elapsed_sec\": 12.5,\n  \"files\": [\n    {\"name\": \"a\"}\n"
              "  ],\n  \"cut_short\": true\n}\n",
              12.5, true},
             {"{\n  \"elapsed_sec\": 4.250,\n  \"resumed\": false\n}", 4.25, false},
             {"{\"total_elapsed_sec\": null, \"elapsed_sec\": 2}", 2.0, false},
             {"{\"total_elapsed_sec\": -3, \"elapsed_sec\": -1}", 0.0, false},
             {"{\"x\": {\"cut_short\": true}, \"cut_short\": false}", 0.0, false},
         }) {
        write_file(t / "scan-report.json", c.report);
        earlier = read_earlier_report(t.path());
        ASSERT_TRUE(earlier) << c.report << earlier.error();
        EXPECT_EQ(earlier->elapsed_sec, c.elapsed) << c.report;
        EXPECT_EQ(earlier->cut_short, c.cut_short) << c.report;
    }
    const std::string path = (t / "scan-report.json").string();
    for (const auto& [report, message] : std::vector<std::pair<std::string, std::string>>{
             {"{\"total_elapsed_sec\": \"12\"}", path + "：\"total_elapsed_sec\" 应是数，却是文字"},
             {"{\"cut_short\": true, \"cut_short\": false}", path + "：\"cut_short\" 出现了不止一次"},
             {"{\n  \"total_elapsed_sec\": nan,\n", path + " 第 2 行不是有效的 JSON"},
             {"  \"total_elapsed_sec\": 1,\n", path + " 不是一个 JSON 对象"},
         }) {
        write_file(t / "scan-report.json", report);
        earlier = read_earlier_report(t.path());
        ASSERT_FALSE(earlier) << report;
        EXPECT_EQ(earlier.error(), message);
    }
}

// Every way a resume refuses the card it was given ends with one code and what she reads: another card, a
// card alike or hers written since, two disks that both pass for it, a disk it may not read, none there,
// and a record root cannot trust.
TEST(ScanResume, EveryRefusalOfTheCardHasItsCodeAndSentence) {
    SessionIdentity recorded;
    recorded.fingerprint = "0a1b2c3d";
    recorded.device_bytes = 64ull << 20;
    DeviceIdentity now;
    now.fingerprint = "0f0f0f0f";
    now.device_bytes = 48ull << 20;
    const std::string put_back = "把原来那张卡插回来再继续，或者选「从头重新扫描」。";
    const std::string alike = fmt::format(kNotAsScanned, "/dev/loop7");
    struct Case {
        CardFault fault;
        std::string said;
        int code;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {CardFault::NotSame, std::string(kNotScannedCard), 6,
              "插着的这张卡不是扫描的那张，不能续扫：断点属于 0a1b2c3d（64.0 MB），当前是 0f0f0f0f（48.0 MB）\n" + put_back},
             {CardFault::Changed, alike, 6, alike + "\n所以不能续扫。\n" + put_back},
             {CardFault::Several, "有 2 块盘都和这次扫描的那张卡一模一样", 6,
              "有 2 块盘都和这次扫描的那张卡一模一样\n所以不能续扫。\n" + put_back},
             {CardFault::Refused, "不能从这里读：/dev/loop7\n这块盘上有正在使用的文件系统（不是你自己插上的移动存储）。", 1,
              "不能从这里读：/dev/loop7\n这块盘上有正在使用的文件系统（不是你自己插上的移动存储）。\n所以不能续扫。"},
             {CardFault::Missing, "读不到这张卡：它不在电脑上了", 1, "无法识别源设备: 读不到这张卡：它不在电脑上了\n所以不能续扫。"},
             {CardFault::Edited, "记录被改过", 1, "打开会话失败: 记录被改过"},
         }) {
        const ResumeRefusal r = resume_refusal(CardProblem{c.fault, c.said, now}, recorded, now);
        EXPECT_EQ(r.code, c.code) << c.text;
        EXPECT_EQ(r.text, c.text);
    }
}

// ---- Report ---------------------------------------------------------------------------------------------

TEST(ScanReportJson, EmptyLegacyReport) {
    ScanReport r;
    r.started_at = "2025-04-03T09:05:07";
    r.device = "C:\\a\"b.img";
    r.engine = "/usr/bin/photorec";
    r.elapsed_sec = 1.2345;
    r.total_elapsed_sec = 1.2345;
    r.exit_code = -1;
    r.cancel_point_percent = 0;
    r.canceled = true;
    EXPECT_EQ(scan_report_json(r),
              "{\n"
              "  \"tool\": \"salvor\",\n"
              "  \"started_at\": \"2025-04-03T09:05:07\",\n"
              "  \"session_id\": null,\n"
              "  \"fingerprint\": null,\n"
              "  \"device\": \"C:\\\\a\\\"b.img\",\n"
              "  \"device_bytes\": 0,\n"
              "  \"engine\": \"/usr/bin/photorec\",\n"
              "  \"elapsed_sec\": 1.234,\n"
              "  \"resumed\": false,\n"
              "  \"total_elapsed_sec\": 1.234,\n"
              "  \"exit_code\": -1,\n"
              "  \"canceled\": true,\n"
              "  \"engine_forced_finish\": false,\n"
              "  \"cancel_point_percent\": 0.00,\n"
              "  \"stop_sector\": null,\n"
              "  \"progress_fallback_used\": false,\n"
              "  \"leftover_engine_processes\": 0,\n"
              "  \"hash_before\": null,\n"
              "  \"hash_after\": null,\n"
              "  \"source_readonly\": \"unverified\",\n"
              "  \"source_readonly_ok\": null,\n"
              "  \"log_path\": \"engine/photorec.log\",\n"
              "  \"recovered_dir\": null,\n"
              "  \"recovered_dirs\": [],\n"
              "  \"files\": [\n"
              "  ],\n"
              "  \"total_files\": 0,\n"
              "  \"total_bytes\": 0,\n"
              "  \"unreadable_places\": 0,\n"
              "  \"cut_short\": false,\n"
              "  \"card_gone\": false\n"
              "}\n");
}

TEST(ScanReportJson, SessionReportWithFiles) {
    ScanReport r;
    r.session_id = "20250403-090507-1a2b3c4d";
    r.fingerprint = "1a2b3c4d";
    r.hash_before = r.hash_after = std::string(64, 'a');
    r.source_readonly = source_verdict(r.hash_before, r.hash_after);
    r.recovered_dirs = {"recovered.1", "recovered.2"};
    r.files = {Product{"/s/recovered.1/f1.jpg", "f1.jpg", "recovered.1", "jpg", 10},
               Product{"/s/recovered.2/\"q\".bin", "\"q\".bin", "recovered.2", "bin", 5}};
    r.total_files = 2;
    r.total_bytes = 15;
    r.cut_short = true;
    r.card_gone = true;
    r.stop_sector = 4096;
    r.unreadable_places = 2;
    const std::string s = scan_report_json(r);
    EXPECT_NE(s.find("  \"stop_sector\": 4096,\n"), std::string::npos) << s;
    EXPECT_NE(s.find("  \"session_id\": \"20250403-090507-1a2b3c4d\",\n  \"fingerprint\": \"1a2b3c4d\",\n"),
              std::string::npos);
    EXPECT_NE(s.find("  \"source_readonly\": \"ok\",\n  \"source_readonly_ok\": true,\n"), std::string::npos);
    EXPECT_NE(s.find("  \"recovered_dir\": \"recovered.1\",\n  \"recovered_dirs\": [\"recovered.1\", \"recovered.2\"],\n"),
              std::string::npos);
    EXPECT_NE(s.find("  \"files\": [\n"
                     "    {\"name\": \"f1.jpg\", \"dir\": \"recovered.1\", \"size\": 10, \"kind\": \"jpg\"},\n"
                     "    {\"name\": \"\\\"q\\\".bin\", \"dir\": \"recovered.2\", \"size\": 5, \"kind\": \"bin\"}\n"
                     "  ],\n  \"total_files\": 2,\n  \"total_bytes\": 15,\n  \"unreadable_places\": 2,\n  \"cut_short\": true,\n  \"card_gone\": true\n}\n"),
              std::string::npos)
        << s;

    EXPECT_EQ(source_verdict(std::string("a"), std::string("b")), SourceVerdict::Changed);
    EXPECT_EQ(source_verdict(std::string("a"), std::nullopt), SourceVerdict::Unverified);
    r.source_readonly = SourceVerdict::Changed;
    EXPECT_NE(scan_report_json(r).find("  \"source_readonly\": \"changed\",\n  \"source_readonly_ok\": false,\n"),
              std::string::npos);
}

TEST(ScanReportProducts, OrderKindsAndPhotoRecsOwnFiles) {
    TempDir t;
    for (const char* d : {"recovered", "recovered.1", "recovered.10", "recovered.2"}) fs::create_directories(t / d);
    write_file(t / "recovered" / "f9.jpg", "123");
    write_file(t / "recovered.1" / "f2.jpg", "1");
    write_file(t / "recovered.1" / "f1.JPG", "12");
    write_file(t / "recovered.1" / "noext", "1234");
    write_file(t / "recovered.1" / ".hidden", "1");
    for (const char* own : {"report.xml", "REPORT_3.xml", "photorec.SES", "photorec.log"})
        write_file(t / "recovered.1" / own, "x");
    write_file(t / "recovered.1" / "report_.xml", "12345");
    write_file(t / "recovered.1" / "t0000001.jpg", "12345");  // a photo's embedded thumbnail
    fs::create_directories(t / "recovered.1" / "sub.jpg");
    write_file(t / "recovered.10" / "a.zip", "1");
    write_file(t / "recovered.2" / "b.png", "1");
    // A link is no product, and what it leads to is never looked at; nor is a FIFO one.
    fs::create_symlink(t / "recovered" / "f9.jpg", t / "recovered.2" / "link.jpg");
    ASSERT_EQ(::mkfifo((t / "recovered.2" / "f0000003.jpg").c_str(), 0644), 0);

    std::vector<fs::path> dirs;
    for (const char* d : {"recovered.2", "recovered", "recovered.10", "recovered.1", "missing"}) dirs.push_back(t / d);
    auto products = collect_products(dirs);
    std::vector<std::string> got;
    for (const auto& p : products) got.push_back(p.dir + "/" + p.name + ":" + p.kind + ":" + std::to_string(p.size));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "recovered/f9.jpg:jpg:3", "recovered.1/.hidden:unknown:1", "recovered.1/f1.JPG:jpg:2",
                       "recovered.1/f2.jpg:jpg:1", "recovered.1/noext:unknown:4", "recovered.1/report_.xml:xml:5",
                       "recovered.10/a.zip:zip:1", "recovered.2/b.png:png:1"}));

    auto totals = kind_totals(products);
    std::vector<std::string> lines;
    for (const auto& k : totals) lines.push_back(kind_line(k));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "      jpg         3 个         6 B", "      png         1 个         1 B",
                         "      unknown     2 个         5 B", "      xml         1 个         5 B",
                         "      zip         1 个         1 B"}));
    EXPECT_EQ(kind_line({"照片", 12, 2048}), "      照片         12 个      2.0 KB");
}

// ---- Cancel file and completion -------------------------------------------------------------------------

TEST(ScanCancel, RequestFromContent) {
    struct Case {
        std::optional<std::string> content;
        bool low_space;
    };
    for (const Case& c : std::vector<Case>{{"2", true},
                                           {"2\r\n", true},
                                           {" 2 ", true},
                                           {"1", false},
                                           {"", false},
                                           {"22", false},
                                           {std::nullopt, false}}) {
        auto r = cancel_request_for(c.content);
        EXPECT_EQ(r.reason, c.low_space ? "空间不足，立即收手" : "取消文件已就位") << c.content.value_or("<none>");
        EXPECT_EQ(r.grace, c.low_space ? 300ms : 3000ms);
    }
}

TEST(ScanCancel, LeftoverFileIsRemovedAndOnlyPlainFilesCount) {
    TempDir t;
    const fs::path cancel = t / "cancel";
    write_file(cancel, "1");
    CancelWatch w(cancel);
    w.prepare();
    EXPECT_FALSE(fs::exists(cancel));
    EXPECT_FALSE(w.poll());
    write_file(cancel, "2\n");
    auto r = w.poll();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->grace, 300ms);

    // Written after the engine started but before PhotoRec did: a request of this run, kept and honoured.
    fs::remove(cancel);
    CancelWatch early(cancel);
    write_file(cancel, "2");
    early.prepare();
    EXPECT_TRUE(fs::exists(cancel));
    auto er = early.poll();
    ASSERT_TRUE(er);
    EXPECT_EQ(er->reason, "空间不足，立即收手");

    // A leftover rewritten after the start is a new request as well.
    write_file(cancel, "1");
    CancelWatch rewritten(cancel);
    write_file(cancel, "2\r\n");
    rewritten.prepare();
    EXPECT_TRUE(rewritten.poll());

    // A folder or a link at the cancel path is neither deleted nor taken as a request.
    const fs::path dir = t / "dir";
    fs::create_directories(dir / "inside");
    CancelWatch wd(dir);
    wd.prepare();
    EXPECT_TRUE(fs::exists(dir / "inside"));
    EXPECT_FALSE(wd.poll());

    const fs::path target = t / "precious";
    write_file(target, "keep");
    const fs::path link = t / "link";
    fs::create_symlink(target, link);
    CancelWatch wl(link);
    wl.prepare();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testsupport::read_file(target), "keep");
    EXPECT_FALSE(wl.poll());

    // A FIFO is never opened (reading it would block the wait loop).
    const fs::path fifo = t / "fifo";
    testsupport::sh("mkfifo '" + fifo.string() + "'");
    CancelWatch wf(fifo);
    wf.prepare();
    EXPECT_FALSE(wf.poll());
    EXPECT_TRUE(fs::exists(fifo));

    CancelWatch none;
    none.prepare();
    EXPECT_FALSE(none.poll());
}

TEST(ScanCompletion, QuietCountAndSizeFor8Seconds) {
    CompletionWatch w;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(w.quiet({3, 100}, t0));
    EXPECT_FALSE(w.quiet({3, 100}, t0 + 7900ms));
    EXPECT_TRUE(w.quiet({3, 100}, t0 + 8s));
    // A big last file still growing keeps the count but not the size: the wait starts over.
    CompletionWatch g;
    EXPECT_FALSE(g.quiet({3, 100}, t0));
    EXPECT_FALSE(g.quiet({3, 5000}, t0 + 7s));
    EXPECT_FALSE(g.quiet({3, 5000}, t0 + 14s));
    EXPECT_TRUE(g.quiet({3, 5000}, t0 + 15s));
    EXPECT_EQ(g.last_totals(), (CarvedTotals{3, 5000}));
    // Dropping below the end (a new pass) forgets what was seen.
    g.reset();
    EXPECT_FALSE(g.quiet({3, 5000}, t0 + 30s));
}

TEST(ScanCompletion, CarvedTotalsAndNewestFolder) {
    TempDir t;
    fs::create_directories(t / "recovered.1");
    fs::create_directories(t / "Recovered.2");
    fs::create_directories(t / "other");
    write_file(t / "recovered.1" / "f1.jpg", "12345");
    write_file(t / "recovered.1" / "report.xml", "xx");
    write_file(t / "Recovered.2" / "f2.png", "12");
    fs::create_symlink(t / "recovered.1" / "f1.jpg", t / "Recovered.2" / "link.jpg");
    write_file(t / "other" / "f3.jpg", "1");
    EXPECT_EQ(carved_totals(t.path(), {}), (CarvedTotals{2, 7}));
    EXPECT_EQ(carved_totals(t.path(), {"recovered.1"}), (CarvedTotals{1, 2}));
    EXPECT_EQ(carved_totals(t / "missing", {}), (CarvedTotals{}));

    fs::last_write_time(t / "recovered.1", fs::file_time_type::clock::now() - 1h);
    fs::last_write_time(t / "Recovered.2", fs::file_time_type::clock::now());
    EXPECT_EQ(newest_recovered_dir(t.path()), t / "Recovered.2");
    EXPECT_EQ(newest_recovered_dir(t / "missing"), std::nullopt);
}

// ---- A scan that did not read the whole card ----------------------------------------------------------

namespace {

// `count` failed reads, all in one place from `at` on, up to `end`.
ReadErrors failed(uint64_t count, uint64_t at, uint64_t end) {
    ReadErrors e;
    e.count = count;
    e.places = 1;
    e.last_place = at;
    e.last_place_end = end;
    return e;
}

}  // namespace

TEST(ScanCutShort, OneRuleSaysWhetherAndWhere) {
    RunEnding base;
    base.sector = 400;
    base.total_sectors = 1000;
    base.device_bytes_before = 512000;
    base.device_bytes_after = 512000;
    struct Case {
        const char* what;
        std::function<void(RunEnding&)> set;
        std::optional<std::string> want;
        uint64_t stopped;  // what the report gives, the point the message names
        uint64_t read_past = 0;  // places it could not read and read on past
    };
    // A card of 64 MiB with a bad block at 5 MiB, as PhotoRec reads it: three failed reads about the
    // block, one place, and the search went on to the card's end.
    const ReadErrors bad_block = [] {
        ReadErrors e = failed(3, 9560, 11354);
        e.pass_ended = true;
        e.searched_sectors = 131072;
        return e;
    }();
    const std::vector<Case> cases = {
        {"a whole scan", [](RunEnding&) {}, std::nullopt, 400},
        {"canceled, even with read errors", [](RunEnding& e) { e.canceled = true; e.read_errors = failed(3, 300, 310); },
         std::nullopt, 300},
        {"stuck at a prompt", [](RunEnding& e) { e.stall = "停在需要按键的界面"; },
         "PhotoRec 扫到 40.0% 时停在需要按键的界面，已结束它", 400},
        {"stuck at a prompt after the card was pulled",
         [](RunEnding& e) {
             e.stall = "停在需要按键的界面";
             e.device_bytes_after.reset();
         },
         "扫描中读不到卡了（卡被拔出或不再响应），从扫到 40.0% 处起没有读到，那之后的照片没有找", 400},
        {"stuck at a prompt after read errors",
         [](RunEnding& e) {
             e.stall = "停在需要按键的界面";
             e.read_errors = failed(2, 750, 770);
         },
         "读卡出错 2 次，从第 750 扇区（约 75.0% 处）起读不出来（卡被拔出、不再响应或有坏块），那之后的照片可能没有找全",
         750},
        {"card gone", [](RunEnding& e) { e.device_bytes_after.reset(); },
         "扫描中读不到卡了（卡被拔出或不再响应），从扫到 40.0% 处起没有读到，那之后的照片没有找", 400},
        {"card gone before any position",
         [](RunEnding& e) { e.sector = 0; e.total_sectors = 0; e.device_bytes_after.reset(); },
         "扫描中读不到卡了（卡被拔出或不再响应），从扫到 0.0% 处起没有读到，那之后的照片没有找", 0},
        {"card gone before any position, with files found",
         [](RunEnding& e) { e.sector = 0; e.total_sectors = 0; e.files_found = 3; e.device_bytes_after.reset(); },
         "扫描中读不到卡了（卡被拔出或不再响应），在已找到的 3 个文件之后没有读到，那之后的照片没有找", 0},
        {"card gone while a stop was asked for", [](RunEnding& e) { e.canceled = true; e.device_bytes_after.reset(); },
         "扫描中读不到卡了（卡被拔出或不再响应），从扫到 40.0% 处起没有读到，那之后的照片没有找", 400},
        {"card shrank while a stop was asked for",
         [](RunEnding& e) { e.canceled = true; e.device_bytes_after = 102400; e.read_errors = failed(900, 200, 1000); },
         "扫描中卡的容量从 512000 字节变成了 102400 字节（卡被拔出或不再响应），从第 200 扇区（约 20.0% 处）起没有读到，"
         "那之后的照片没有找",
         200},
        {"card shrank after a progress record past the cut",
         [](RunEnding& e) { e.device_bytes_after = 102400; e.read_errors = failed(900, 200, 1000); },
         "扫描中卡的容量从 512000 字节变成了 102400 字节（卡被拔出或不再响应），从第 200 扇区（约 20.0% 处）起没有读到，"
         "那之后的照片没有找",
         200},
        {"card shrank before any progress record",
         [](RunEnding& e) { e.sector = 0; e.device_bytes_after = 341504; e.read_errors = failed(667, 333, 1000); },
         "扫描中卡的容量从 512000 字节变成了 341504 字节（卡被拔出或不再响应），从第 333 扇区（约 33.3% 处）起没有读到，"
         "那之后的照片没有找",
         333},
        {"read errors past the last progress record", [](RunEnding& e) { e.read_errors = failed(2, 750, 770); },
         "读卡出错 2 次，从第 750 扇区（约 75.0% 处）起读不出来（卡被拔出、不再响应或有坏块），那之后的照片可能没有找全",
         750},
        {"no read errors logged", [](RunEnding& e) { e.read_errors = ReadErrors{}; }, std::nullopt, 400},
        // A place it could not read and read on past is a hole in what was read, not where reading stopped.
        {"a bad block read on past to the end",
         [&](RunEnding& e) {
             e.sector = e.total_sectors = 131072;
             e.read_errors = bad_block;
         },
         std::nullopt, 131072, 1},
        {"a bad block read on past, the card read before any progress was shown",
         [&](RunEnding& e) {
             e.sector = e.total_sectors = 0;
             e.read_errors = bad_block;
         },
         std::nullopt, 0, 1},
        {"a bad block read on past, its progress last seen short of the end",
         [&](RunEnding& e) {
             e.sector = 100000;
             e.total_sectors = 131072;
             e.read_errors = bad_block;
         },
         std::nullopt, 100000, 1},
        {"a bad block read on past, then stopped",
         [&](RunEnding& e) {
             e.sector = 60000;
             e.total_sectors = 131072;
             e.canceled = true;
             e.read_errors = bad_block;
             e.read_errors->pass_ended = false;
         },
         std::nullopt, 60000, 1},
        {"a bad block read on past, then the card went away",
         [&](RunEnding& e) {
             e.sector = 120000;
             e.total_sectors = 131072;
             e.device_bytes_after.reset();
             e.read_errors = bad_block;
             e.read_errors->places = 2;
             e.read_errors->last_place = 65536;
             e.read_errors->last_place_end = 131072;
         },
         "扫描中读不到卡了（卡被拔出或不再响应），从第 65536 扇区（约 50.0% 处）起没有读到，那之后的照片没有找", 65536, 1},
        {"the last failed reads reach where the search got to",
         [&](RunEnding& e) {
             e.sector = e.total_sectors = 131072;
             e.read_errors = bad_block;
             e.read_errors->last_place = 120000;
             e.read_errors->last_place_end = 130560;
         },
         "读卡出错 3 次，从第 120000 扇区（约 91.6% 处）起读不出来（卡被拔出、不再响应或有坏块），那之后的照片可能没有找全",
         120000},
        // Over a card gone, PhotoRec's position runs on, reading nothing, and its log (written in pieces)
        // may not say where: the last position read while the card was in is where reading stopped.
        {"card gone, the log saying nothing of it",
         [](RunEnding& e) {
             e.read_while_in = 150;
             e.device_bytes_after.reset();
         },
         "扫描中读不到卡了（卡被拔出或不再响应），从扫到 15.0% 处起没有读到，那之后的照片没有找", 150},
        {"card gone as the carving began", [](RunEnding& e) { e.read_while_in = 0; e.device_bytes_after = 0; },
         "扫描中卡的容量从 512000 字节变成了 0 字节（卡被拔出或不再响应），从扫到 0.0% 处起没有读到，那之后的照片没有找", 0},
        {"card in to the end", [](RunEnding& e) { e.read_while_in = 400; }, std::nullopt, 400},
        {"PhotoRec gave up", [](RunEnding& e) { e.gave_up = true; },
         "PhotoRec 扫到 40.0% 时自己停止了搜索（多半是会话目录所在的磁盘满了或不能写），没有扫完整张卡", 400},
        {"died", [](RunEnding& e) { e.failed_exit = true; e.exit_code = 139; },
         "PhotoRec 扫到 40.0% 时异常退出（exit=Some(139)）", 400},
    };
    for (const auto& c : cases) {
        RunEnding e = base;
        c.set(e);
        EXPECT_EQ(cut_short_reason(e), c.want) << c.what;
        EXPECT_EQ(reading_stopped_at(e), c.stopped) << c.what;
        EXPECT_EQ(places_read_past(e), c.read_past) << c.what;
    }
}

TEST(ScanCutShort, ReadErrorsAndSavedFilesFromTheLog) {
    TempDir t;
    const fs::path log = t / "photorec.log";
    write_file(log, "Pass 1 (blocksize=4096) STATUS_EXT2_OFF\n"
                    "recovered.1/f0000100.jpg\t100-147\n"
                    "file_pread(3,904,buffer,2096496(259/125/46)) read err: Partial read\n"
                    "file_pread(3,1,buffer,2097152(260/8/9)) read err: read after end of file\n"
                    "Pass 1 +1 files\njpg: 1/3 recovered\npng: 0/2 recovered\nTotal: 5 files found\n");
    const auto errors = read_errors_in_log(log);
    ASSERT_TRUE(errors && *errors);
    EXPECT_EQ((*errors)->count, 2u);
    EXPECT_EQ((*errors)->places, 1u);
    EXPECT_EQ((*errors)->last_place, 2096496u);
    EXPECT_EQ((*errors)->last_place_end, 2097400u);
    EXPECT_TRUE((*errors)->pass_ended);
    EXPECT_EQ((*errors)->block_size, 4096u);
    const auto sums = saved_of_found_in_log(log);
    ASSERT_TRUE(sums);
    EXPECT_EQ(sums->saved, 1u);
    EXPECT_EQ(sums->found, 5u);

    // Only the search's reads say how far it got: PhotoRec checks the card's last sectors and reads its
    // tables before it searches, and looks for the block size at its start. A card with a partition table:
    // the failed read counts from the card's start, the progress and the file names from the partition's
    // (2097152 here), which the partition line after "Analyse" gives, in sectors or in the card's
    // geometry, or else a carved file's line, before or after the failed read.
    const std::string carving = "Pass 1 (blocksize=4096) STATUS_EXT2_OFF\n";
    const std::string cut_off = "file_pread(3,904,buffer,4194208(261/19/47)) read err: Partial read\n";
    const std::string carved = "../recovered.1/f0004136_notes.zip\t 2101288-2101327\n";
    const std::string end_check = "file_pread(3,127,buffer,6291329(0/0/1)) read err: Input/output error\n";
    const std::string table_read = "file_pread(3,1,buffer,2097156(0/0/1)) read err: Input/output error\n";
    const std::string lba_disk = "Disk /dev/sdc - 3221 MB / 3072 MiB - 6291456 sectors (RO), sector size=512\n";
    const std::string chs_disk = "Disk /dev/sdc - 3221 MB / 3072 MiB - CHS 392 255 63 (RO), sector size=512\n";
    const std::string lba_part = "Analyse\n 1 P FAT32 LBA              2097152    6291455    4194304 [NO NAME]\n";
    // 2097152 = (130 x 255 + 138) x 63 + 9 - 1, and 6291455 = (391 x 255 + 159) x 63 + 24 - 1.
    const std::string chs_part = "Analyse\n 1 P FAT32 LBA          130 138  9   391 159 24    4194304 [NO NAME]\n";
    const std::string offset_pass = "Pass 0 (blocksize=512) STATUS_FIND_OFFSET\n";
    // PhotoRec searching the whole card in place of a table it could not read, and a protective GPT
    // partition read as a plain MBR one, from sector 1.
    const std::string whole_card = "Analyse\n     No partition                   0    6291455    6291456 [Whole disk]\n";
    const std::string defaulted = "Partition table type defaults to None\nAnalyse\n"
                                  "   P Unknown                      0    6291455    6291456\n";
    const std::string protective = "Analyse\n 1 P EFI GPT                  1    6291455    6291455\n";
    struct Case {
        const char* what;
        std::string text;
        uint64_t count;
        std::optional<uint64_t> first;  // where the last place begins
        bool table_unread;
        uint64_t places = 1;
    };
    // Her 64 MiB card with a bad block at 5 MiB: PhotoRec reads it again in pieces and goes on to the end.
    const std::string her_card = "Disk /dev/loop7 - 67 MB / 64 MiB - 131072 sectors (RO), sector size=512\nAnalyse\n"
                                 "   P FAT32                    0     131071     131072 [NO NAME]\n";
    const std::string bad_block = "file_pread(3,897,buffer,9560(9560/0/1)) read err: Partial read\n"
                                  "file_pread(3,1,buffer,10240(10240/0/1)) read err: Input/output error\n"
                                  "file_pread(3,1024,buffer,10330(10330/0/1)) read err: Input/output error\n";
    for (const Case& c : std::vector<Case>{
             {"a carved file's line before", carving + carved + cut_off, 1, 2097056, false},
             {"a carved file's line after", carving + cut_off + "File should not be bigger\n" + carved, 1, 2097056, false},
             {"the partition line in sectors", lba_disk + lba_part + carving + cut_off, 1, 2097056, false},
             {"the partition line in the card's geometry", chs_disk + chs_part + carving + cut_off, 1, 2097056, false},
             {"a geometry the line does not agree with",
              "Disk x - 3221 MB / 3072 MiB - CHS 392 16 63 (RO)\n" + chs_part + carving + cut_off, 1, 4194208, false},
             // Nothing carved and no partition named: where the partition starts is not known.
             {"no partition known", carving + cut_off, 1, 4194208, false},
             {"before the partition", lba_part + carving + "file_pread(3,8,buffer,2048(0/0/1)) read err: x\n", 1, 0, false},
             // Pulled in the first second: the end of the card, then the tables, then the offset pass fail,
             // and the carving pass from its first read on.
             {"pulled as PhotoRec starts",
              end_check + lba_disk + table_read + lba_part + offset_pass + table_read + carving +
                  "file_pread(3,1024,buffer,2097152(0/0/1)) read err: Partial read\n"
                  "file_pread(3,904,buffer,2098176(0/0/1)) read err: Partial read\n",
              2, 0, false},
             {"never searched", end_check + lba_part + offset_pass + table_read, 0, std::nullopt, false, 0},
             {"after the carving pass ended", carving + "Pass 1 +0 file\n" + cut_off, 0, std::nullopt, false, 0},
             // Failed reads that overlap or meet are one place; the last place is the one that counts.
             {"a bad block read again in pieces", her_card + carving + bad_block, 3, 9560, false},
             {"two bad blocks", her_card + carving + bad_block + "file_pread(3,8,buffer,65536(1/2/3)) read err: x\n", 4,
              65536, false, 2},
             // A resumed run carves in a pass it counts as 0.
             {"resumed", lba_part + "Pass 0 (blocksize=4096) STATUS_EXT2_OFF\n" + cut_off, 1, 2097056, false},
             // A failed read inside a block stops reading at the block's start: a resume from between two
             // blocks would search beside every file.
             {"off the block grid", lba_disk + whole_card + carving + "file_pread(3,1,buffer,19(0/0/20)) read err: x\n", 1,
              16, true},
             {"off the grid, its table not read", lba_disk + defaulted + carving + "buffer,4194211(1/2/3)) read err: x\n", 1,
              4194208, true},
             {"off the grid the offset pass laid",
              lba_disk + protective + "Pass 0 (blocksize=4096) STATUS_FIND_OFFSET\nblocksize=4096, offset=512\n" + carving +
                  "file_pread(3,904,buffer,4194220(261/19/47)) read err: Partial read\n",
              1, 4194216, false},
             // A read error past the card's end is no place on it that reading stopped at.
             {"past the card's end",
              "Disk /dev/loop7 - 67 MB / 64 MiB - 131072 sectors (RO), sector size=512\nAnalyse\n"
              "   P FAT32                    0     131071     131072 [NO NAME]\n" +
                  carving + "file_pread(3,904,buffer,999999999(1/2/3)) read err: Partial read\n",
              0, std::nullopt, false, 0},
             {"past the card's end, no partition named",
              lba_disk + carving + "file_pread(3,904,buffer,999999999(1/2/3)) read err: Partial read\n" + cut_off, 1,
              4194208, false},
             {"past the partition's end",
              lba_disk + lba_part + carving + "file_pread(3,904,buffer,6291456(1/2/3)) read err: Partial read\n", 0,
              std::nullopt, false, 0},
         }) {
        SCOPED_TRACE(c.what);
        write_file(log, c.text);
        const auto found = read_errors_in_log(log);
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->count, c.count);
        EXPECT_EQ((*found)->places, c.places);
        EXPECT_EQ((*found)->last_place, c.first);
        EXPECT_EQ((*found)->table_unread, c.table_unread);
    }

    // A log that names neither the card nor its partition (a PhotoRec taken over by what it read leaves
    // out what it likes) is held to the card root opened: a read past its end is no place of it.
    for (const auto& [text, count] : std::vector<std::pair<std::string, uint64_t>>{
             {carving + "file_pread(3,904,buffer,999999999(1/2/3)) read err: Partial read\n", 0},
             {lba_disk + carving + "file_pread(3,904,buffer,999999999(1/2/3)) read err: Partial read\n", 0},
             {carving + bad_block + "file_pread(3,904,buffer,131072(1/2/3)) read err: Partial read\n", 3},
         }) {
        write_file(log, text);
        const auto found = read_errors_in_log(log, 131072 * 512);
        ASSERT_TRUE(found && *found) << text;
        EXPECT_EQ((*found)->count, count) << text;
        EXPECT_EQ((*found)->places, count ? 1u : 0u) << text;
        EXPECT_EQ((*found)->last_place, count ? std::optional<uint64_t>(9560) : std::nullopt) << text;
    }

    // Found but not saved is a failed write only where the log says one failed: PhotoRec stopped while it
    // writes a file counts that file found.
    for (const auto& [text, failed] : std::vector<std::pair<std::string, bool>>{
             {carving + "SIGINT detected! PhotoRec has been killed.\njpg: 0/1 recovered\n", false},
             {carving + "Cannot create file ../recovered.1/f0001240.jpg: No space left on device\n"
                        "PhotoRec has been stopped\njpg: 0/3 recovered\n",
              true},
             {carving + "Cannot write to file ../recovered.1/f0001240.jpg: No space left on device\njpg: 0/1 recovered\n", true},
         }) {
        write_file(log, text);
        const auto found = saved_of_found_in_log(log);
        ASSERT_TRUE(found) << text;
        EXPECT_EQ(found->saved, 0u);
        EXPECT_EQ(found->write_failed, failed) << text;
    }

    write_file(log, "Pass 1 +0 file\nTotal: 0 files found\nPhotoRec exited normally.\n");
    EXPECT_EQ((*read_errors_in_log(log))->count, 0u);
    EXPECT_FALSE(saved_of_found_in_log(log));
    EXPECT_FALSE(*read_errors_in_log(t / "missing.log"));
    // A log of the user's that is no log: a link is not followed, a line longer than any of PhotoRec's is
    // cut, not held.
    fs::create_symlink("/etc/hostname", t / "link.log");
    EXPECT_FALSE(read_errors_in_log(t / "link.log"));
    write_file(log, carving + std::string(1 << 20, 'x') + " buffer,77(1/2/3)) read err: long\nbuffer,88(1) read err: x\n");
    const auto cut = read_errors_in_log(log);
    ASSERT_TRUE(cut && *cut);
    EXPECT_EQ((*cut)->count, 1u);
    EXPECT_EQ((*cut)->last_place, 88u);
}
