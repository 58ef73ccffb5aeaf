// Resume information read from a session folder.
#include "shell/runner/resumeinfo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Session {
    testsupport::TempDir dir;
    // The break point `ses` where PhotoRec keeps it, in its working folder; with `old_place`, where
    // sessions of the engine before kept it.
    Session(const std::optional<json>& report, const char* ses = nullptr, bool old_place = false) {
        fs::create_directories(dir / "engine" / "photorec");
        if (report) testsupport::write_file(dir / "scan-report.json", report->dump());
        if (ses) testsupport::write_file(dir / "engine" / (old_place ? "" : "photorec") / "photorec.ses", ses);
    }
    json info() {
        auto a = shell::resume_info(dir.path().string());
        EXPECT_TRUE(a.ok()) << a.error();
        return a.ok() ? *a : json();
    }
};

constexpr const char* kExt2 = "#1700000000\n/dev/sdb partition_none,255,blocksize,4096,search,status=ext2_off,9000,inter\n";
constexpr const char* kFindOffset = "#1700000000\n/dev/sdb partition_none,255,search,status=find_offset,inter\n";

TEST(ResumeInfo, ABreakPointWhereSessionsBeforeKeptItStillCounts) {
    Session s(json{{"canceled", true}, {"cancel_point_percent", 40}}, kExt2, true);
    EXPECT_EQ(s.info()["can_resume"], true);
}

TEST(ResumeInfo, Decisions) {
    struct Case {
        const char* label;
        std::optional<json> report;
        const char* ses;
        bool can_resume;
        std::string reason;
        double percent;
    };
    const std::vector<Case> cases = {
        {"empty folder", std::nullopt, nullptr, false, "这次扫描是正常跑完的，不需要续扫", 0},
        {"finished without break point", json{{"canceled", false}}, nullptr, false, "这次扫描是正常跑完的，不需要续扫", 0},
        {"98.99", json{{"canceled", true}, {"cancel_point_percent", 98.99}}, kExt2, true, "", 98.99},
        {"99", json{{"canceled", true}, {"cancel_point_percent", 99}}, kExt2, false,
         "上次已经扫到 99%，剩下这一点点从头扫更快", 99},
        {"percent null", json{{"canceled", true}, {"cancel_point_percent", nullptr}}, kExt2, true, "", 0},
        {"no break point", json{{"canceled", true}, {"cancel_point_percent", 40}}, nullptr, false,
         "上次的断点文件不在了（可能被清理），只能从头扫", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Session s(c.report, c.ses);
        const json i = s.info();
        EXPECT_EQ(i["can_resume"], c.can_resume);
        EXPECT_EQ(i["reason"], c.reason);
        EXPECT_DOUBLE_EQ(i["percent"].get<double>(), c.percent);
        EXPECT_EQ(i["from_start"], false);
    }
}

TEST(ResumeInfo, ABreakPointStillFindingTheOffsetStartsOver) {
    Session s(json{{"canceled", true}, {"cancel_point_percent", 37.5}}, kFindOffset);
    const json i = s.info();
    EXPECT_EQ(i["can_resume"], true);
    EXPECT_EQ(i["from_start"], true);
    EXPECT_EQ(i["percent"], 0.0) << "no promise of what is left";
    // Where reading stopped is still said: the scan did not stop at 0 %.
    EXPECT_DOUBLE_EQ(i["stopped_percent"].get<double>(), 37.5);
    EXPECT_EQ(i["note"], "上次还在定位簇大小，尚未开始逐扇区恢复：续扫会从头开始扫");
}

// PhotoRec writes its break point when it starts and then only every few minutes, and takes it away when
// its pass ends, also when the card was pulled: a scan stopped in its first minutes, or cut short by the
// card, goes on from where its carving pass got, as the results said.
TEST(ResumeInfo, GoesOnFromWhereTheCarvingPassGot) {
    struct Case {
        const char* label;
        json report;
        const char* ses;
    };
    for (const Case& c : {Case{"stopped early", json{{"canceled", true}, {"cancel_point_percent", 3.1}}, kFindOffset},
                          Case{"card pulled", json{{"canceled", false}, {"cancel_point_percent", 3.1}, {"cut_short", true}},
                               nullptr}}) {
        SCOPED_TRACE(c.label);
        Session s(c.report, c.ses);
        testsupport::write_file(s.dir / "engine" / "progress.jsonl",
                                "{\"t_ms\":239,\"mode\":\"screen\",\"percent\":0.06,\"sector\":2712,\"total_sectors\":4192256,"
                                "\"files_found\":0}\n"
                                "{\"t_ms\":8362,\"mode\":\"screen\",\"percent\":3.10,\"sector\":129960,\"total_sectors\":4192256,"
                                "\"files_found\":96}\n");
        const json i = s.info();
        EXPECT_EQ(i["can_resume"], true);
        EXPECT_EQ(i["from_start"], false);
        EXPECT_DOUBLE_EQ(i["percent"].get<double>(), 3.1);
    }
}

// A reader pulled at 11 %: PhotoRec read on over the empty device to 76 %, and was still writing a file
// that began at 10.5 %. The resume goes on from that file's first sector, and that is the point offered.
TEST(ResumeInfo, OffersThePointTheResumeGoesOnFrom) {
    Session s(json{{"canceled", false}, {"cancel_point_percent", 11.0}, {"cut_short", true}});
    testsupport::write_file(s.dir / "engine" / "photorec.log",
                            "Pass 0 (blocksize=512) STATUS_FIND_OFFSET\nPass 1 (blocksize=512) STATUS_EXT2_OFF\n"
                            "file_pread(3,904,buffer,1100(8/0/1)) read err: Input/output error\n");
    testsupport::write_file(s.dir / "engine" / "progress.jsonl",
                            "{\"t_ms\":1,\"mode\":\"screen\",\"percent\":9.00,\"sector\":900,\"total_sectors\":10000,\"files_found\":3}\n"
                            "{\"t_ms\":2,\"mode\":\"screen\",\"percent\":76.00,\"sector\":7600,\"total_sectors\":10000,\"files_found\":4}\n");
    fs::create_directories(s.dir / "recovered.1");
    testsupport::write_file(s.dir / "recovered.1" / "f0001050.jpg", "x");
    testsupport::write_file(s.dir / "recovered.1" / "report.xml", "<filename>f0000900.jpg</filename>\n");
    json i = s.info();
    EXPECT_EQ(i["can_resume"], true);
    EXPECT_DOUBLE_EQ(i["percent"].get<double>(), 10.5);
    EXPECT_DOUBLE_EQ(i["stopped_percent"].get<double>(), 11.0);
    // Without that file the search goes on where reading stopped.
    fs::remove(s.dir / "recovered.1" / "f0001050.jpg");
    i = s.info();
    EXPECT_DOUBLE_EQ(i["percent"].get<double>(), 11.0);
}

// A reader pulled 1.5 s into a scan: PhotoRec's position ran on to 15 % over the empty reader, but the
// scan read 2.3 MB. The scene gives one answer: where the report says reading stopped is where the resume
// goes on from, never PhotoRec's position after the card was gone.
TEST(ResumeInfo, APullGivesOneStopPoint) {
    Session s(json{{"canceled", false}, {"cancel_point_percent", 0.11}, {"stop_sector", 4480}, {"cut_short", true}});
    testsupport::write_file(s.dir / "engine" / "photorec.log",
                            "Pass 0 (blocksize=512) STATUS_FIND_OFFSET\nPass 1 (blocksize=512) STATUS_EXT2_OFF\n");
    testsupport::write_file(s.dir / "engine" / "progress.jsonl",
                            "{\"t_ms\":900,\"mode\":\"screen\",\"percent\":0.10,\"sector\":4400,\"total_sectors\":4192256,"
                            "\"files_found\":1}\n"
                            "{\"t_ms\":2400,\"mode\":\"screen\",\"percent\":15.00,\"sector\":628838,\"total_sectors\":4192256,"
                            "\"files_found\":1}\n");
    const json i = s.info();
    EXPECT_EQ(i["can_resume"], true);
    EXPECT_EQ(i["from_start"], false);
    EXPECT_DOUBLE_EQ(i["percent"].get<double>(), 0.11);
    EXPECT_DOUBLE_EQ(i["stopped_percent"].get<double>(), 0.11);
}

// A break point past the card is not taken, and the offer says so.
TEST(ResumeInfo, ABreakPointPastTheCardIsSaidNotTaken) {
    Session s(json{{"canceled", true}, {"cancel_point_percent", 40.0}},
              "#1700000000\n/dev/sdb partition_none,blocksize,512,search,status=ext2_off,999999\n");
    testsupport::write_file(s.dir / "session.json", json{{"device_bytes", 131072 * 512}}.dump());
    testsupport::write_file(s.dir / "engine" / "progress.jsonl",
                            "{\"t_ms\":1,\"mode\":\"screen\",\"percent\":40.00,\"sector\":52428,\"total_sectors\":131072,"
                            "\"files_found\":1}\n");
    const json i = s.info();
    EXPECT_EQ(i["can_resume"], true);
    EXPECT_DOUBLE_EQ(i["percent"].get<double>(), 40.0);
    EXPECT_EQ(i["note"], "断点文件里记的位置（第 999999 扇区）超出了这张卡（一共只有 131072 扇区），没有用它："
                         "这次从上次扫描进度记下的位置接着扫");
}

TEST(ResumeInfo, LiveRecordsIdentityAndElapsed) {
    Session s(json{{"canceled", true}, {"total_elapsed_sec", nullptr}, {"elapsed_sec", 35.2}}, kExt2);
    std::string live;
    for (int i = 0; i < 1000; ++i) live += json{{"n", i}, {"total", i < 700 ? 99999 : i}}.dump() + "\n";
    live += "{\"total\": 12.0}\n{\"total\": -1}\n{\"cut";
    testsupport::write_file(s.dir / "engine" / "live.jsonl", live);
    testsupport::write_file(s.dir / "session.json", R"({"device_bytes": 64, "disk_number": "x", "fingerprint": "ab12cd34"})");
    const json i = s.info();
    ASSERT_EQ(i["live"].size(), 259u) << "the last 260 lines, the cut one skipped";
    EXPECT_EQ(i["live"][0]["n"], 743);
    EXPECT_EQ(i["total"], 999u) << "only the kept records count, and 12.0 and -1 do not";
    EXPECT_DOUBLE_EQ(i["elapsed_sec"].get<double>(), 35.2);
    EXPECT_EQ(i["device_bytes"], 64);
    EXPECT_EQ(i["disk_number"], "x");
    EXPECT_EQ(i["fingerprint"], "ab12cd34");
}

TEST(ResumeInfo, NoSuchSession) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "file", "x");
    for (const std::string& p : {(dir / "file").string(), (dir / "gone").string(), std::string()})
        EXPECT_EQ(shell::resume_info(p).error(), "找不到上次的扫描会话（可能被清理掉了）");
}

TEST(ResumeInfo, ABreakPointFolderIsNoBreakPoint) {
    Session s(json{{"canceled", true}});
    fs::create_directories(s.dir / "engine" / "photorec" / "photorec.ses");
    EXPECT_EQ(s.info()["reason"], "上次的断点文件不在了（可能被清理），只能从头扫");
}

TEST(ResumeInfo, NothingIsReadThroughALink) {
    // Each planted link stands where the session's own file belongs and leads to a file that would
    // change the answer if it were read.
    testsupport::TempDir elsewhere;
    testsupport::write_file(elsewhere / "live.jsonl", "{\"total\": 77}\n");
    testsupport::write_file(elsewhere / "report.json", R"({"canceled": true, "cancel_point_percent": 55})");
    testsupport::write_file(elsewhere / "photorec.ses", kExt2);
    struct Case {
        const char* link;
        const char* target;
        bool canceled, can_resume;
    } cases[] = {
        {"engine/live.jsonl", "live.jsonl", true, true},
        {"scan-report.json", "report.json", false, false},
        {"engine/photorec/photorec.ses", "photorec.ses", true, false},
        {"engine/photorec.ses", "photorec.ses", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Session s(json{{"canceled", true}, {"cancel_point_percent", 40}}, kExt2, std::string(c.link) == "engine/photorec.ses");
        fs::remove(s.dir / c.link);
        fs::create_symlink(elsewhere / c.target, s.dir / c.link);
        const json i = s.info();
        EXPECT_EQ(i["total"], 0);
        EXPECT_EQ(i["canceled"], c.canceled);
        EXPECT_EQ(i["can_resume"], c.can_resume);
    }
    // The engine folder and the session folder themselves.
    Session s(json{{"canceled", true}, {"cancel_point_percent", 40}});
    fs::create_directories(elsewhere / "engine");
    testsupport::write_file(elsewhere / "engine/photorec.ses", kExt2);
    fs::remove_all(s.dir / "engine");
    fs::create_symlink(elsewhere / "engine", s.dir / "engine");
    EXPECT_EQ(s.info()["can_resume"], false);
    fs::create_symlink(s.dir.path(), elsewhere / "session");
    EXPECT_EQ(shell::resume_info((elsewhere / "session").string()).error(), "找不到上次的扫描会话（可能被清理掉了）");
}

TEST(ResumeInfo, OnlyTheEndOfAHugeLiveFileIsRead) {
    // 64 GiB of hole before the last records: reading the whole file would take minutes and all memory.
    Session s(json{{"canceled", true}, {"cancel_point_percent", 40}}, kExt2);
    const fs::path live = s.dir / "engine" / "live.jsonl";
    testsupport::write_file(live, "");
    fs::resize_file(live, 64ull << 30);
    std::string tail = "\n";
    for (int i = 0; i < 300; ++i) tail += json{{"n", i}, {"total", i}}.dump() + "\n";
    std::FILE* f = std::fopen(live.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
    const json i = s.info();
    ASSERT_EQ(i["live"].size(), 260u);
    EXPECT_EQ(i["live"][0]["n"], 40);
    EXPECT_EQ(i["total"], 299);
}

}  // namespace
