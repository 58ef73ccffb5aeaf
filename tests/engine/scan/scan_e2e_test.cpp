// `salvor scan` as the shell runs it: the real PhotoRec on FAT32 card images holding deleted JPEG, PNG,
// MP4 and ZIP files made by the standard tools. A small image where a quick scan is enough; a sparse
// image of a few GiB where the progress must be visible or the scan must still be running when it is
// stopped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "engine/card/index.h"
#include "engine/card/scannedcard.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::has;
using testsupport::lines_of;
using testsupport::q;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::session_of;
using testsupport::sh;
using testsupport::sha256sum_of;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The raw value of a member of one of the engine's hand-written JSON documents.
std::string member(const std::string& doc, const std::string& key) {
    std::smatch m;
    if (std::regex_search(doc, m, std::regex("\n  \"" + key + "\": ([^\n]*?),?\n"))) return m[1];
    return "<missing " + key + ">";
}

// A camera card: a FAT32 image whose photo, picture, video and archive were deleted again; the volume
// fills the card, or from `partition_start` (in sectors) on the partition of an MBR table.
struct Card {
    fs::path image;
    std::map<std::string, std::string> originals;  // extension -> content of the deleted file
};

Card make_card(const fs::path& dir, const std::string& size, uint64_t partition_start = 0) {
    Card c;
    c.image = dir / "card.img";
    const fs::path src = dir / "src";
    fs::create_directories(src);
    // The same bytes on every run, as the other cards (see make_sample_media).
    write_file(src / "notes.bin", testsupport::random_bytes(150000, 5));
    sh("cd " + q(src) +
       " && ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480 -frames:v 1 photo.jpg"
       " && ffmpeg -loglevel error -f lavfi -i mandelbrot=size=320x240 -frames:v 1 shot.png"
       " && ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -pix_fmt yuv420p -fflags +bitexact"
       " clip.mp4 && touch -t 202001010000 notes.bin && zip -q -X docs.zip notes.bin");
    sh("truncate -s " + size + " " + q(c.image));
    if (partition_start == 0) {
        sh("mkfs.vfat -F 32 " + q(c.image) + " >/dev/null");
    } else {
        sh(fmt::format("printf 'label: dos\\nstart={}, type=c\\n' | sfdisk -q {}", partition_start, q(c.image)));
        sh(fmt::format("mkfs.vfat -F 32 --offset={} {} $(( $(stat -c %s {}) / 1024 - {} )) >/dev/null", partition_start,
                       q(c.image), q(c.image), partition_start / 2));
    }
    const std::string volume = q(c.image.string() + fmt::format("@@{}", partition_start * 512));
    sh("mcopy -i " + volume + " " + q(src / "photo.jpg") + " " + q(src / "shot.png") + " " + q(src / "clip.mp4") + " " +
       q(src / "docs.zip") + " ::/");
    sh("mdel -i " + volume + " ::/photo.jpg ::/shot.png ::/clip.mp4 ::/docs.zip");
    c.originals = {{"jpg", read_file(src / "photo.jpg")},
                   {"png", read_file(src / "shot.png")},
                   {"mp4", read_file(src / "clip.mp4")},
                   {"zip", read_file(src / "docs.zip")}};
    return c;
}

std::string why_no_fixture_tools() {
    return testsupport::why_no_tools({"photorec", "mkfs.vfat", "mcopy", "mdel", "ffmpeg", "zip", "openssl", "pgrep"});
}

// PhotoRec under a name of this test's own, so that a test's look for a PhotoRec still running (by
// name) cannot see the PhotoRec of another running beside it.
fs::path own_photorec(const fs::path& dir) {
    std::random_device rd;
    const fs::path link = dir / fmt::format("pr-{:06x}", rd() & 0xffffff);
    fs::create_symlink("/usr/bin/photorec", link);
    return link;
}

size_t running_named(const fs::path& program) {
    RunResult r = testsupport::run({"pgrep", "-x", program.filename().string()});
    return lines_of(r.out).size();
}

// The carved files of a session folder, by file name, in every carving folder.
std::map<std::string, std::string> carved(const fs::path& folder, const std::string& dir_name) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder / dir_name)) {
        const std::string name = e.path().filename().string();
        if (name != "report.xml") out[name] = read_file(e.path());
    }
    return out;
}

// Each deleted original is among the products, byte for byte, under its own extension.
void expect_originals_recovered(const Card& card, const std::map<std::string, std::string>& products) {
    for (const auto& [ext, content] : card.originals) {
        size_t same = 0;
        for (const auto& [name, bytes] : products)
            if (name.ends_with("." + ext) && bytes == content) ++same;
        EXPECT_EQ(same, 1u) << "deleted ." << ext << " not recovered byte for byte";
    }
}

const std::regex kScreenRecord(
    R"(\{"t_ms":\d+,"mode":"screen","percent":\d+\.\d\d,"sector":\d+,"total_sectors":\d+,"files_found":\d+\})");
const std::regex kEstimateRecord(R"(\{"t_ms":\d+,"mode":"estimate","files_found":\d+,"phase":"[^",]+"\})");

}  // namespace

// ---- A whole scan ---------------------------------------------------------------------------------------

TEST(ScanE2E, SparseCardScanRecoversTheDeletedFilesByteForByte) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const Card card = make_card(t.path(), "2G");
    const fs::path photorec = own_photorec(t.path());
    const std::string before = sha256sum_of(card.image);

    RunResult r = testsupport::salvor({"scan", "--device", card.image.string(), "--sessions-root", (t / "sessions").string(),
                          "--verify", "--target", "E:\\Lumivor恢复\\本次恢复", "--photorec", photorec.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(sha256sum_of(card.image), before);
    EXPECT_EQ(running_named(photorec), 0u);

    // Opening lines, then exactly one announcement, before the reserve and the banner.
    const std::string rights = geteuid() == 0 ? "管理员 ✓" : "非管理员 ⚠（裸盘访问可能失败）";
    EXPECT_TRUE(r.out.starts_with("=== salvor scan ===\n权限    : " + rights + "\n源设备  : " + card.image.string() +
                                  "\n设备信息: 2.0 GB ｜ image ｜ 指纹 "))
        << r.out;
    EXPECT_EQ(count(r.out, "会话目录: "), 1u);
    const fs::path session = session_of(r.out);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(session.parent_path(), t / "sessions");
    EXPECT_LT(r.out.find("会话目录: "), r.out.find("收尾预留: 128.0 MB（扫描结束时释放）"));
    EXPECT_TRUE(has(r.out, "块大小  : 4096 字节（卡上 FAT32 的簇大小）\n命令串  : /cmd " + card.image.string() +
                               " \"blocksize,4096,search\"\n"));
    EXPECT_TRUE(has(r.out, "[1/5] 扫描前整盘哈希…\n      sha256=" + before + "\n      2147483648 字节，耗时 "));
    EXPECT_TRUE(has(r.out, "      只读验证: 扫描前后哈希一致 ✓（源盘零写入）\n"));
    EXPECT_TRUE(has(r.out, "\n会话: " + session.string() + "\n\n导出: salvor export --session \"" + session.string() +
                               "\" --files all --dest <目标目录>\n"));
    EXPECT_TRUE(has(r.out, "      合计 4 个文件，"));

    // Progress was on the screen, so the records are screen records in their exact form.
    const auto records = lines_of(read_file(session / "engine" / "progress.jsonl"));
    EXPECT_GE(records.size(), 2u);
    for (const auto& rec : records) EXPECT_TRUE(std::regex_match(rec, kScreenRecord)) << rec;
    EXPECT_TRUE(has(r.out, "  [进度] 第1轮 "));
    EXPECT_GT(fs::file_size(session / "engine" / "engine-stdout.raw"), 1000u);
    EXPECT_TRUE(has(read_file(session / "engine" / "screen-dump.txt"), "\n\n[debug] max_percent_seen="));
    EXPECT_EQ(read_file(session / "target.txt"), "E:\\Lumivor恢复\\本次恢复");
    // The reserve goes with the scan, whatever way it ends (here and in the tests of stops and failures).
    EXPECT_FALSE(fs::exists(session / "reserve.bin"));

    const std::string report = read_file(session / "scan-report.json");
    for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
             {"session_id", "\"" + session.filename().string() + "\""},
             {"device", "\"" + card.image.string() + "\""},
             {"device_bytes", "2147483648"},
             {"engine", "\"" + photorec.string() + "\""},
             {"resumed", "false"},
             {"exit_code", "0"},
             {"canceled", "false"},
             {"engine_forced_finish", "false"},
             {"cancel_point_percent", "100.00"},
             {"progress_fallback_used", "false"},
             {"leftover_engine_processes", "0"},
             {"hash_before", "\"" + before + "\""},
             {"hash_after", "\"" + before + "\""},
             {"source_readonly", "\"ok\""},
             {"source_readonly_ok", "true"},
             {"log_path", "\"engine/photorec.log\""},
             {"recovered_dir", "\"recovered.1\""},
             {"recovered_dirs", "[\"recovered.1\"]"},
             {"total_files", "4"},
         })
        EXPECT_EQ(member(report, key), want) << key;

    const std::string sj = read_file(session / "session.json");
    EXPECT_EQ(member(sj, "organize_flow"), "1");
    EXPECT_EQ(member(sj, "total_files"), "4");
    EXPECT_EQ(member(sj, "canceled"), "false");
    EXPECT_EQ(member(sj, "engine"), "\"" + photorec.string() + "\"");
    EXPECT_EQ(member(sj, "elapsed_sec"), member(report, "elapsed_sec"));

    expect_originals_recovered(card, carved(session, "recovered.1"));
}

// ---- Stopping a running scan ----------------------------------------------------------------------------

// LifeLine: the shell that started the engine has gone (the pipe it holds the write end of reached its end).
enum class Stop { CancelFileUser, CancelFileLowSpace, Timer, Interrupt, LifeLine };

class ScanStopE2E : public testing::TestWithParam<Stop> {};

TEST_P(ScanStopE2E, StopsPhotoRecWithinItsGraceTimeAndReportsCanceled) {
    SKIP_UNLESS(why_no_fixture_tools());
    const Stop stop = GetParam();
    TempDir t;
    const Card card = make_card(t.path(), "3G");
    const fs::path photorec = own_photorec(t.path());
    const std::string before = sha256sum_of(card.image);
    const fs::path cancel = t / "cancel.flag";
    // A cancel file from an earlier scan is still there: it must not stop this one.
    write_file(cancel, "1");

    std::vector<std::string> args{"scan", "--device", card.image.string(), "--sessions-root",
                                  (t / "sessions").string(), "--photorec", photorec.string(),
                                  "--cancel-file", cancel.string()};
    if (stop == Stop::Timer) args.insert(args.end(), {"--cancel-after-ms", "1500"});
    int lifeline[2] = {-1, -1};
    if (stop == Stop::LifeLine) {
        ASSERT_EQ(pipe2(lifeline, O_CLOEXEC), 0);
    }
    Background bg(args, t.path(), "bg", stop == Stop::LifeLine ? std::vector<std::string>{"LUMIVOR_LIFELINE=3"} : std::vector<std::string>{},
                  lifeline[0]);
    if (stop == Stop::LifeLine) close(lifeline[0]);
    ASSERT_GT(bg.pid(), 0);
    // The progress records begin only once PhotoRec runs, so the scan's own clock started before this
    // wait ends: whatever the machine's load, the scan has then run for at least the second slept below.
    // (Root's PhotoRec logs into root's copy; the session gets its log only at the end.)
    auto photorec_runs = [&] {
        const std::string session = session_of(bg.out());
        return !session.empty() && fs::exists(fs::path(session) / "engine" / "progress.jsonl");
    };
    for (int i = 0; i < 600 && !photorec_runs(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(photorec_runs()) << bg.out();
    std::this_thread::sleep_for(1000ms);
    const auto requested = std::chrono::steady_clock::now();
    if (stop == Stop::CancelFileUser || stop == Stop::CancelFileLowSpace) {
        write_file(t / "cancel.tmp", stop == Stop::CancelFileUser ? "1" : "2\r\n");
        fs::rename(t / "cancel.tmp", cancel);
    } else if (stop == Stop::Interrupt) {
        kill(bg.pid(), SIGINT);
    } else if (stop == Stop::LifeLine) {
        close(lifeline[1]);
    }
    RunResult r = bg.wait();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - requested).count();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // Polled every 100 ms, grace 3 s (0.3 s when space runs out), then the drain and the wrap-up.
    const double grace = stop == Stop::CancelFileLowSpace ? 0.3 : 3.0;
    EXPECT_LT(took, grace + 2.5) << r.out;
    const std::string reason = stop == Stop::CancelFileUser       ? "（取消文件已就位）"
                               : stop == Stop::CancelFileLowSpace ? "（空间不足，立即收手）"
                                                                  : "";
    EXPECT_EQ(has(r.out, "\n  [取消] 收到 GUI 取消请求" + reason + "\n"), !reason.empty()) << r.out;
    EXPECT_TRUE(has(r.out, "\n  [取消] 在 ")) << r.out;
    EXPECT_TRUE(has(r.out, "  [取消] 向引擎进程组发送 CTRL_BREAK: true\n"));
    EXPECT_TRUE(has(r.out, "  [取消] 引擎已优雅退出 exit=Some(") || has(r.out, "内未退出，强制 TerminateProcess\n"));
    EXPECT_TRUE(has(r.out, "取消=true"));
    EXPECT_TRUE(has(r.out, "      取消点: "));

    const fs::path session = session_of(r.out);
    const std::string report = read_file(session / "scan-report.json");
    EXPECT_EQ(member(report, "canceled"), "true");
    EXPECT_EQ(member(report, "leftover_engine_processes"), "0");
    EXPECT_NE(member(report, "cancel_point_percent"), "100.00");
    // The scan ran on past the start: the stale cancel file did not stop it.
    EXPECT_GE(std::stod(member(report, "elapsed_sec")), 1.0);
    EXPECT_EQ(member(read_file(session / "session.json"), "canceled"), "true");
    EXPECT_FALSE(fs::exists(session / "reserve.bin"));
    EXPECT_EQ(running_named(photorec), 0u);
    EXPECT_EQ(sha256sum_of(card.image), before);
}

INSTANTIATE_TEST_SUITE_P(Requests, ScanStopE2E,
                         testing::Values(Stop::CancelFileUser, Stop::CancelFileLowSpace, Stop::Timer, Stop::Interrupt,
                                         Stop::LifeLine),
                         [](const testing::TestParamInfo<Stop>& i) {
                             switch (i.param) {
                             case Stop::CancelFileUser: return std::string("CancelFile1");
                             case Stop::CancelFileLowSpace: return std::string("CancelFile2");
                             case Stop::Timer: return std::string("CancelAfterMs");
                             case Stop::Interrupt: return std::string("Sigint");
                             case Stop::LifeLine: return std::string("ShellGone");
                             }
                             return std::string();
                         });

TEST(ScanE2E, SimulatedParseFailureWritesEstimateRecords) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const Card card = make_card(t.path(), "3G");
    const fs::path photorec = own_photorec(t.path());
    RunResult r = testsupport::salvor({"scan", "--device", card.image.string(), "--sessions-root", (t / "sessions").string(),
                          "--photorec", photorec.string(), "--simulate-parse-fail", "--cancel-after-ms", "3000"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path session = session_of(r.out);
    const auto records = lines_of(read_file(session / "engine" / "progress.jsonl"));
    EXPECT_GE(records.size(), 2u);
    for (const auto& rec : records) EXPECT_TRUE(std::regex_match(rec, kEstimateRecord)) << rec;
    EXPECT_EQ(count(r.out, "  [进度] 引擎界面解析失败，已切换为估算模式（扫描本身不受影响）\n"), 1u);
    EXPECT_GE(count(r.out, "  [进度·估算] 已用 "), 2u);
    EXPECT_FALSE(has(r.out, "  [进度] 第"));
    EXPECT_FALSE(has(r.out, "  [引擎] "));
    EXPECT_TRUE(has(r.out, "      进度解析: 曾降级为估算模式（引擎界面解析失败）\n"));
    EXPECT_EQ(member(read_file(session / "scan-report.json"), "progress_fallback_used"), "true");
    EXPECT_GT(fs::file_size(session / "engine" / "engine-stdout.raw"), 0u);
    EXPECT_EQ(running_named(photorec), 0u);
}

TEST(ScanE2E, CardWrittenDuringACanceledScanIsAFailure) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const Card card = make_card(t.path(), "3G");
    const fs::path cancel = t / "cancel.flag";
    Background bg({"scan", "--device", card.image.string(), "--sessions-root", (t / "sessions").string(), "--verify",
                   "--photorec", own_photorec(t.path()).string(), "--cancel-file", cancel.string()},
                  t.path());
    // Once the scan runs (past the hash before it), something else writes to the card.
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(100ms);
        if (has(read_file(t / "bg.out"), "[2/5]")) break;
    }
    sh("printf 'X' | dd of=" + q(card.image) + " bs=1 seek=1000000 conv=notrunc status=none");
    write_file(cancel, "1");
    RunResult r = bg.wait();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "      只读验证: 哈希不一致 ✗（源盘被写入！）\n"));
    const std::string report = read_file(fs::path(session_of(r.out)) / "scan-report.json");
    EXPECT_EQ(member(report, "canceled"), "true");
    EXPECT_EQ(member(report, "source_readonly"), "\"changed\"");
    EXPECT_EQ(member(report, "source_readonly_ok"), "false");
}

TEST(ScanE2E, PhotoRecDyingPartwayIsNoSuccess) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const Card card = make_card(t.path(), "3G");
    const fs::path photorec = own_photorec(t.path());
    Background bg({"scan", "--device", card.image.string(), "--sessions-root", (t / "sessions").string(), "--photorec",
                   photorec.string()},
                  t.path());
    // Killed from outside once its progress is on the screen.
    for (int i = 0; i < 300 && !has(read_file(t / "bg.out"), "  [进度] 第"); ++i) std::this_thread::sleep_for(100ms);
    testsupport::run({"pkill", "-KILL", "-x", photorec.filename().string()});
    RunResult r = bg.wait();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "      ⚠ 扫描没有跑完: PhotoRec 扫到 ")) << r.err;
    EXPECT_TRUE(has(r.err, "时异常退出（exit=Some(137)）\n")) << r.err;
    // What it carved so far is still reported, and the session stays usable.
    const fs::path session = session_of(r.out);
    const std::string report = read_file(session / "scan-report.json");
    EXPECT_EQ(member(report, "exit_code"), "137");
    EXPECT_EQ(member(report, "canceled"), "false");
    EXPECT_EQ(member(report, "card_gone"), "false") << "the card stayed: no pull to tell";
    EXPECT_NE(member(report, "cancel_point_percent"), "100.00");
    EXPECT_EQ(member(read_file(session / "session.json"), "engine"), "\"" + photorec.string() + "\"");
    EXPECT_FALSE(fs::exists(session / "reserve.bin"));
}

TEST(ScanE2E, CardCutOffMidScanIsCutShortAndSaysWhereReadingStopped) {
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_tool("sfdisk"));
    struct Case {
        const char* what;
        uint64_t partition_start;  // sectors
        uint64_t cut;              // bytes left of the card
        const char* percent;       // where reading stopped, within the searched volume
    };
    for (const Case& c : {Case{"no partition table", 0, 1ull << 30, "3\\d\\.\\d"},
                          Case{"a partition from 1 GiB on", 2097152, 2ull << 30, "(49\\.9|5\\d\\.\\d)"}}) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const Card card = make_card(t.path(), "3G", c.partition_start);
        Background bg({"scan", "--device", card.image.string(), "--sessions-root", (t / "sessions").string(),
                       "--photorec", own_photorec(t.path()).string()},
                      t.path());
        for (int i = 0; i < 300 && !has(read_file(t / "bg.out"), "  [进度] 第"); ++i) std::this_thread::sleep_for(100ms);
        // The card stops answering partway through.
        std::filesystem::resize_file(card.image, c.cut);
        RunResult r = bg.wait();
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            r.err, m,
            std::regex(fmt::format("      ⚠ 扫描没有跑完: 扫描中卡的容量从 3221225472 字节变成了 {} 字节（卡被拔出或不再响应），"
                                   "从第 \\d+ 扇区（约 ({})% 处）起没有读到，那之后的照片没有找\n",
                                   c.cut, c.percent))))
            << r.err;
        // The report's stop point is the message's, whichever side of it PhotoRec's last progress record
        // fell: past it (PhotoRec reads on, finding nothing) or short of it (the card read to the cut
        // between two repaints of the progress line).
        const std::string report = read_file(fs::path(session_of(r.out)) / "scan-report.json");
        EXPECT_NEAR(std::stod(member(report, "cancel_point_percent")), std::stod(m[1]), 0.06) << report;
        EXPECT_FALSE(fs::exists(fs::path(session_of(r.out)) / "reserve.bin"));
    }
}

// A card whose reads fail in one place, as a card with a bad block: a FUSE volume holds her card's image
// as a file that fails every read touching `length` bytes at `from`, and a read-only loop device over
// that file is the card. Unmounted, and its process ended, with the object; the loop device over it must
// be gone first.
class FailingCard {
public:
    FailingCard(const fs::path& image, uint64_t from, uint64_t length, const fs::path& dir) : mount_(dir / "failing") {
        fs::create_directories(mount_);
        process_ = Background::program({FAILING_CARD, image.string(), std::to_string(from), std::to_string(length),
                                        mount_.string()},
                                       dir, "failing_card");
        for (int i = 0; i < 500 && !fs::exists(file()) && !process_->ended(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~FailingCard() { testsupport::run({"umount", mount_.string()}); }
    FailingCard(const FailingCard&) = delete;
    FailingCard& operator=(const FailingCard&) = delete;
    fs::path file() const { return mount_ / "card"; }

private:
    fs::path mount_;
    std::unique_ptr<Background> process_;
};

// Her card with one unreadable 4 KiB at 5 MiB, inside no photo: PhotoRec reads on past it and carves every
// photo. The scan is whole: it says how many places it could not read, never that reading stopped there.
TEST(ScanE2E, ACardWithABadBlockIsReadOnPastAndSaysSo) {
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tool("umount"));
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    TempDir t;
    const Card card = make_card(t.path(), "64M");
    constexpr uint64_t kBad = 5ull << 20, kBadLength = 4096;
    const std::string image = read_file(card.image);
    for (const auto& [ext, content] : card.originals) {
        const size_t at = image.find(content);
        ASSERT_NE(at, std::string::npos) << ext;
        ASSERT_TRUE(at + content.size() <= kBad || at >= kBad + kBadLength) << "the bad block lies in the ." << ext;
    }
    FailingCard failing(card.image, kBad, kBadLength, t.path());
    ASSERT_TRUE(fs::exists(failing.file())) << read_file(t / "failing_card.err");
    testsupport::Disks disks;
    const std::string device = disks.attach(failing.file());
    // The card fails there, and only there.
    RunResult dd = testsupport::run({"dd", "if=" + device, "of=/dev/null", "bs=4096", "skip=1280", "count=1"});
    ASSERT_NE(dd.exit_code, 0) << dd.err;
    RunResult r = testsupport::salvor({"scan", "--device", device, "--sessions-root", (t / "sessions").string(),
                                       "--photorec", own_photorec(t.path()).string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.err, "扫描没有跑完")) << r.err;
    EXPECT_TRUE(has(r.err, "      ⚠ 卡上有 1 处读不出来（多半是坏块），扫描跳过了这些地方，接着往下读了；那里的照片可能不完整\n"))
        << r.err;
    const fs::path session = session_of(r.out);
    ASSERT_FALSE(session.empty()) << r.out << r.err;
    const std::string report = read_file(session / "scan-report.json");
    EXPECT_EQ(member(report, "cut_short"), "false") << report;
    EXPECT_EQ(member(report, "unreadable_places"), "1") << report;
    EXPECT_EQ(member(report, "cancel_point_percent"), "100.00") << report;
    expect_originals_recovered(card, carved(session, "recovered.1"));
}

// Her card with a bad stretch, whether it failed while she scanned it or went bad afterwards, gives every
// photo back by the program's own path: scan, preview and export, checked against a fresh read. The bad
// stretch here, 1 MiB at 5 MiB inside no photo, holds places of the card's sample whatever the session
// drew; the export reads the card put back under another number.
TEST(ScanE2E, HerCardWithABadStretchGivesEveryPhotoBack) {
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tools({"umount", "mkfs.ext4"}));
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    constexpr uint64_t kBad = 5ull << 20, kBadLength = 1 << 20;
    for (const bool bad_when_scanned : {true, false}) {
        SCOPED_TRACE(bad_when_scanned ? "bad when scanned" : "gone bad after a clean scan");
        TempDir t;
        const Card card = make_card(t.path(), "64M");
        const std::string image = read_file(card.image);
        for (const auto& [ext, content] : card.originals) {
            const size_t at = image.find(content);
            ASSERT_TRUE(at + content.size() <= kBad || at >= kBad + kBadLength) << "the bad stretch lies in the ." << ext;
        }
        testsupport::Disks disks;
        const fs::path save = disks.save_volume(t / "save.img", t / "save", "300M");
        FailingCard failing(card.image, kBad, kBadLength, t.path());
        ASSERT_TRUE(fs::exists(failing.file())) << read_file(t / "failing_card.err");
        fs::path session;
        {
            testsupport::LoopDevice scanned(bad_when_scanned ? failing.file() : card.image);
            RunResult r = testsupport::salvor({"scan", "--device", scanned.device(), "--sessions-root",
                                               (t / "sessions").string(), "--photorec", own_photorec(t.path()).string()});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            session = session_of(r.out);
            ASSERT_FALSE(session.empty()) << r.out;
            RunResult preview = testsupport::salvor({"preview", "--dir", session.string(), "--no-thumbs"});
            ASSERT_EQ(preview.exit_code, 0) << preview.out << preview.err;
        }
        testsupport::LoopDevice now(failing.file());
        RunResult exported =
            testsupport::salvor({"export", "--session", session.string(), "--files", "all", "--dest", (save / "out").string()});
        EXPECT_EQ(exported.exit_code, 0) << exported.out << exported.err;
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(save / "out"))
            if (e.is_regular_file() && e.path().filename() != "export-manifest.json") out[e.path().filename().string()] = read_file(e.path());
        expect_originals_recovered(card, out);
    }
}

// A card pulled out as PhotoRec starts: PhotoRec's first reads (the card's last sectors, its tables, the
// search for the block size) fail before the search reads anything. The scan is cut short where nothing
// was searched, and its resume, on the card put back, searches it all and carves every file. The card
// reads as slowly as a slow card once PhotoRec is about to start, so that the pull comes during those
// first reads, whatever the machine's load.
TEST(ScanE2E, CardPulledAsPhotoRecStartsIsSearchedWholeOnItsResume) {
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::ReadThrottle::why_unavailable());
    struct Case {
        const char* what;
        std::chrono::milliseconds after;  // once PhotoRec's log is there
        uint64_t partition_start;         // sectors; 0: no partition table
    };
    for (const Case& c : {Case{"at once", 0ms, 0}, Case{"half a second in", 500ms, 0}, Case{"two seconds in", 2000ms, 0},
                          // Before PhotoRec has read her table, it searches the whole card in its place.
                          Case{"at once, a card with a partition table", 0ms, 2048},
                          Case{"half a second in, a card with a partition table", 500ms, 2048}}) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const Card card = make_card(t.path(), "520M", c.partition_start);
        testsupport::Disks disks;
        const std::string device = disks.attach(card.image);
        testsupport::ReadThrottle throttle(device);
        const fs::path sessions = t / "sessions";
        std::unique_ptr<Background> bg;
        {
            testsupport::ReadThrottle::Inside inside(throttle);
            bg = std::make_unique<Background>(std::vector<std::string>{"scan", "--device", device, "--sessions-root",
                                                                       sessions.string(), "--photorec",
                                                                       own_photorec(t.path()).string()},
                                              t.path());
        }
        for (int i = 0; i < 3000 && !has(bg->out(), "[2/5]") && !bg->ended(); ++i) std::this_thread::sleep_for(5ms);
        throttle.limit(64u << 10);
        auto photorec_log = [&] {
            const fs::path session = session_of(bg->out());
            return !session.empty() && fs::exists(session / "engine" / "photorec.log");
        };
        for (int i = 0; i < 3000 && !photorec_log() && !bg->ended(); ++i) std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(c.after);
        testsupport::end_loop_device_at(device, 512);
        RunResult first = bg->wait();
        throttle.limit(0);
        testsupport::end_loop_device_at(device, 0);
        const fs::path session = session_of(first.out);
        ASSERT_FALSE(session.empty()) << first.out << first.err;
        EXPECT_EQ(first.exit_code, 1) << first.out << first.err;
        EXPECT_TRUE(has(first.err, "      ⚠ 扫描没有跑完: 扫描中卡的容量从 545259520 字节变成了 512 字节（卡被拔出或不再响应），"))
            << first.err;
        EXPECT_EQ(member(read_file(session / "scan-report.json"), "cut_short"), "true");
        EXPECT_EQ(member(read_file(session / "scan-report.json"), "card_gone"), "true");

        RunResult resumed = testsupport::salvor({"scan", "--device", device, "--resume-session", session.string(),
                                                 "--photorec", own_photorec(t.path()).string()});
        EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
        const std::string report = read_file(session / "scan-report.json");
        EXPECT_EQ(member(report, "cut_short"), "false") << report;
        EXPECT_EQ(member(report, "card_gone"), "false") << report;
        // Every deleted original is among what the two runs carved, byte for byte.
        std::map<std::string, std::string> products;
        for (const auto& e : fs::directory_iterator(session))
            if (e.path().filename().string().starts_with("recovered"))
                for (const auto& [name, bytes] : carved(session, e.path().filename().string()))
                    products[e.path().filename().string() + "/" + name] = bytes;
        for (const auto& [ext, content] : card.originals)
            EXPECT_TRUE(std::any_of(products.begin(), products.end(), [&](const auto& p) { return p.second == content; }))
                << "deleted ." << ext << " not carved: " << first.err << resumed.out << resumed.err;
    }
}

// Her window asks for a stop when it sees the card go, and a stop for low space may come with it: the card
// gone is still what the scan reports, with where reading stopped, never a stop at 0%.
TEST(ScanE2E, CardPulledWhileAStopIsAskedIsReportedAsPulled) {
    SKIP_UNLESS(why_no_fixture_tools());
    for (const char* request : {"1", "2"}) {
        SCOPED_TRACE(request);
        TempDir t;
        const Card card = make_card(t.path(), "3G");
        const fs::path cancel = t / "cancel.flag";
        Background bg({"scan", "--device", card.image.string(), "--sessions-root", (t / "sessions").string(),
                       "--photorec", own_photorec(t.path()).string(), "--cancel-file", cancel.string()},
                      t.path());
        for (int i = 0; i < 300 && !has(read_file(t / "bg.out"), "  [进度] 第"); ++i) std::this_thread::sleep_for(100ms);
        std::filesystem::resize_file(card.image, 1ull << 30);
        write_file(cancel, request);
        RunResult r = bg.wait();
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m,
                                      std::regex("      ⚠ 扫描没有跑完: 扫描中卡的容量从 3221225472 字节变成了 1073741824 "
                                                 "字节（卡被拔出或不再响应），从(第 \\d+ 扇区（约 |扫到 )(\\d+\\.\\d)% 处")))
            << r.out << r.err;
        EXPECT_GT(std::stod(m[2]), 0.0) << r.err;
        // Where reading stopped is no later than what the card still held: over the part gone PhotoRec's
        // position runs on, reading nothing, and a stop may end it before its log says where.
        EXPECT_LE(std::stod(m[2]), 33.4) << r.err;
        const std::string report = read_file(fs::path(session_of(r.out)) / "scan-report.json");
        EXPECT_LE(std::stoull(member(report, "stop_sector")), (1ull << 30) / 512) << report;
        EXPECT_EQ(member(report, "cut_short"), "true") << report;
        EXPECT_EQ(member(report, "canceled"), "false") << report;
        EXPECT_EQ(member(report, "card_gone"), "true") << report;
        EXPECT_NEAR(std::stod(member(report, "cancel_point_percent")), std::stod(m[2]), 0.06) << report;
    }
}

// A card with a GPT, its photos on 4 KiB clusters: PhotoRec reads a GPT whose checksums it finds wrong
// as the plain MBR in front of it, and searches that table's protective partition from sector 1. Named
// a block size measured on the GPT's partition, it would search a grid half a kilobyte beside every
// photo. Every deleted photo comes back, whichever way PhotoRec reads the card.
TEST(ScanE2E, GptCardGivesBackEveryPhotoHoweverPhotoRecReadsItsTable) {
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_tool("sfdisk"));
    for (const bool checksums_wrong : {false, true}) {
        SCOPED_TRACE(checksums_wrong ? "checksums PhotoRec finds wrong" : "a GPT as written");
        TempDir t;
        const fs::path image = t / "card.img";
        sh("truncate -s 300M " + q(image) +
           " && printf 'label: gpt\\nstart=2048, size=600000, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
           q(image) + " && mkfs.vfat -F 32 -s 8 --offset=2048 " + q(image) + " 300000 >/dev/null");
        const std::string volume = q(image.string() + "@@1048576");
        std::vector<std::string> photos;
        for (int i = 1; i <= 3; ++i) {
            const fs::path photo = t / fmt::format("p{}.jpg", i);
            sh(fmt::format("ffmpeg -loglevel error -f lavfi -i mandelbrot=size=320x240 -frames:v 1 -vf hue=h={} {}", i * 70,
                           q(photo)));
            sh("mcopy -i " + volume + " " + q(photo) + " ::/");
            photos.push_back(read_file(photo));
        }
        sh("mdel -i " + volume + " ::/p1.jpg ::/p2.jpg ::/p3.jpg");
        // The header's checksum, in the header at the card's start and in its copy at its end.
        if (checksums_wrong)
            for (const uint64_t header : std::vector<uint64_t>{1, fs::file_size(image) / 512 - 1})
                sh(fmt::format("printf '\\0\\0\\0\\0' | dd of={} bs=1 seek={} conv=notrunc status=none", q(image),
                               header * 512 + 16));
        RunResult r = testsupport::salvor({"scan", "--device", image.string(), "--sessions-root", (t / "s").string(),
                                           "--photorec", own_photorec(t.path()).string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "块大小  : 4096 字节（第 1 个分区上 FAT32 的簇大小）\n命令串  : /cmd " + image.string() +
                                   " \"partition_gpt,blocksize,4096,search\"\n"))
            << r.out;
        const fs::path session = session_of(r.out);
        const auto products = carved(session, "recovered.1");
        for (size_t i = 0; i < photos.size(); ++i)
            EXPECT_TRUE(std::any_of(products.begin(), products.end(), [&](const auto& p) { return p.second == photos[i]; }))
                << "deleted p" << i + 1 << ".jpg not carved:\n" << r.out << read_file(session / "engine" / "photorec.log");
    }
}

// PhotoRec stopped while it writes the first file it found counts that file found and not saved
// ("jpg: 0/1 recovered"): a stop all the same, with its break point, never a disk that filled. A
// stand-in PhotoRec logs what the real one logged on a card of random data stopped a second in, which
// the real one does only as the stop happens to fall: the engine reads its log as the real one's.
TEST(ScanE2E, StopAfterAFindNotYetSavedIsAStopWithItsBreakPoint) {
    TempDir t;
    write_file(t / "card.img", testsupport::random_bytes(4 << 20, 7));
    const fs::path stand_in = t / "pr-found-one";
    write_file(stand_in, "#!/bin/sh\n"
                         "log=; prev=; for a in \"$@\"; do [ \"$prev\" = /logname ] && log=$a; prev=$a; done\n"
                         "printf '#1797169009\\ncard partition_none,blocksize,512,search,status=ext2_off,100,inter\\n' > photorec.ses\n"
                         "printf 'Pass 1 - Reading sector        100/8192, 1 files found\\r\\n'\n"
                         "printf 'Pass 0 (blocksize=512) STATUS_FIND_OFFSET\\nPass 1 (blocksize=512) STATUS_EXT2_OFF\\n"
                         "Pass 1 +0 file\\njpg: 0/1 recovered\\n' >> \"$log\"\n"
                         "while :; do sleep 0.1; done\n");
    fs::permissions(stand_in, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    RunResult r = testsupport::salvor({"scan", "--device", (t / "card.img").string(), "--sessions-root", (t / "s").string(),
                                       "--photorec", stand_in.string(), "--cancel-after-ms", "1500"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.err, "磁盘满了或不能写")) << r.err;
    const fs::path session = session_of(r.out);
    ASSERT_FALSE(session.empty()) << r.out << r.err;
    EXPECT_EQ(member(read_file(session / "scan-report.json"), "canceled"), "true");
    const auto plan = testsupport::salvor({"scan", "--device", (t / "card.img").string(), "--resume-session", session.string(),
                                           "--photorec", stand_in.string(), "--cancel-after-ms", "1500"});
    EXPECT_TRUE(has(plan.out, "断点命令: partition_none,blocksize,512,search,status=ext2_off,100\n")) << plan.out << plan.err;
}

// A resume stopped before PhotoRec shows where it is (继续扫描, then 停止扫描 a moment later) searched up to
// where it went on from: its report says that point, not 0 %, and so does the next one's, however many
// such stops come in a row. The stand-in writes its break point as PhotoRec does when it starts.
TEST(ScanE2E, ResumeStoppedAtOnceKeepsTheStopPoint) {
    TempDir t;
    write_file(t / "card.img", testsupport::random_bytes(4 << 20, 7));
    auto stand_in = [&](const char* name, bool progress) {
        const fs::path path = t / name;
        write_file(path, std::string("#!/bin/sh\n"
                                     "printf '#1797169009\\ncard partition_none,blocksize,512,search,status=ext2_off,700,inter\\n' > photorec.ses\n") +
                             (progress ? "printf 'Pass 1 - Reading sector        700/8192, 0 files found\\r\\n'\n" : "") +
                             "while :; do sleep 0.1; done\n");
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return path.string();
    };
    const std::string reading = stand_in("pr-reading", true), silent = stand_in("pr-silent", false);
    RunResult first = testsupport::salvor({"scan", "--device", (t / "card.img").string(), "--sessions-root", (t / "s").string(),
                                           "--photorec", reading, "--cancel-after-ms", "1500"});
    const fs::path session = session_of(first.out);
    ASSERT_FALSE(session.empty()) << first.out << first.err;
    ASSERT_EQ(member(read_file(session / "scan-report.json"), "cancel_point_percent"), "8.54") << first.out << first.err;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        RunResult quick = testsupport::salvor({"scan", "--device", (t / "card.img").string(), "--resume-session",
                                               session.string(), "--photorec", silent, "--cancel-after-ms", "300"});
        EXPECT_EQ(quick.exit_code, 0) << quick.out << quick.err;
        EXPECT_TRUE(has(quick.out, "断点命令: partition_none,blocksize,512,search,status=ext2_off,700\n")) << quick.out;
        const std::string report = read_file(session / "scan-report.json");
        EXPECT_EQ(member(report, "canceled"), "true") << report;
        EXPECT_EQ(member(report, "cancel_point_percent"), "8.54") << report;
    }
}

// A sessions disk with little room: the scan either carves the card fully or fails clearly, never
// "0 files" with success. Needs root for its own small file systems.
TEST(ScanE2E, SmallSessionsDiskScansFullyOrFailsClearly) {
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir t;
    const Card card = make_card(t.path(), "64M");
    struct Case {
        const char* options;
        bool room;
    };
    for (const Case& c : {Case{"size=40M", true}, Case{"size=40M,nr_inodes=12", false}}) {
        SCOPED_TRACE(c.options);
        const fs::path disk = t / "disk";
        const testsupport::Mounted small("lumivor-test", disk, "tmpfs", c.options);
        ASSERT_EQ(small.error(), "");
        RunResult r = testsupport::salvor({"scan", "--device", card.image.string(), "--sessions-root", (disk / "s").string(),
                              "--photorec", own_photorec(t.path()).string()});
        // The reserve takes a small share of the free space only, never all of it.
        if (c.room) {
            EXPECT_TRUE(has(r.out, "收尾预留: 5.0 MB（扫描结束时释放）")) << r.out;
        }
        if (c.room && r.exit_code == 0) {
            EXPECT_TRUE(has(r.out, "      合计 4 个文件，")) << r.out;
        } else {
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_TRUE(has(r.err, "      ⚠ 扫描没有跑完: PhotoRec 扫到 ")) << r.err;
        }
    }
}

// A save place that fills during the scan: PhotoRec asks for another place to save to, in a file browser
// whose lines say nothing of why; she is told her disk is full. Needs root for its own small file system.
TEST(ScanE2E, SavePlaceThatFillsIsToldFull) {
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir t;
    const fs::path image = t / "card.img";
    sh("truncate -s 64M " + q(image) + " && mkfs.vfat -F 32 " + q(image) + " >/dev/null");
    // Four photos of some 220 KB each: more than the save place holds.
    for (int i = 1; i <= 4; ++i) {
        const fs::path photo = t / fmt::format("big{}.jpg", i);
        sh(fmt::format("ffmpeg -loglevel error -f lavfi -i testsrc=size=3000x2000 -frames:v 1 -q:v 1 -vf hue=h={} {}",
                       i * 60, q(photo)));
        sh("mcopy -i " + q(image) + " " + q(photo) + " ::/");
    }
    const fs::path disk = t / "disk";
    const testsupport::Mounted small("lumivor-test", disk, "tmpfs", "size=1M");
    ASSERT_EQ(small.error(), "");
    RunResult r = testsupport::salvor({"scan", "--device", image.string(), "--sessions-root", (disk / "s").string(),
                                       "--photorec", own_photorec(t.path()).string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("      ⚠ 扫描没有跑完: PhotoRec 扫到 \\d+\\.\\d% 时因为会话目录所在的磁盘满了"
                                                    "（找到的文件存不下了），停在让人另选保存位置的界面，已结束它\n")))
        << r.err;
}

// Root's PhotoRec runs confined or not at all: where bubblewrap cannot build its confinement (here a
// stand-in in its place, in a mount namespace of the test's own), the scan says so and PhotoRec never runs.
TEST(ScanE2E, ElevatedScanRefusesWhereBubblewrapCannotConfinePhotoRec) {
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_root());
    SKIP_UNLESS(testsupport::why_no_tools({"unshare", "mount"}));
    TempDir t;
    const Card card = make_card(t.path(), "64M");
    const std::string before = sha256sum_of(card.image);
    const fs::path failing = t / "bwrap-fails";
    write_file(failing, "#!/bin/sh\necho 'bwrap: Creating new namespace failed: Operation not permitted' >&2\nexit 1\n");
    fs::permissions(failing, fs::perms(0755));
    const fs::path photorec = own_photorec(t.path());
    struct Case {
        fs::path in_place;  // what stands at bubblewrap's path
        std::string said;
    };
    for (const Case& c : {Case{failing, "（bwrap: Creating new namespace failed: Operation not permitted）"},
                          Case{"/dev/null", "（启动 /usr/bin/bwrap 失败："}}) {
        SCOPED_TRACE(c.in_place);
        const fs::path root = t / ("sessions-" + c.in_place.filename().string());
        const std::string scan = fmt::format("{} scan --device {} --sessions-root {} --photorec {}", q(SALVOR_BIN),
                                             q(card.image), q(root), q(photorec));
        RunResult r = testsupport::run({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                        "mount --bind " + q(c.in_place) + " /usr/bin/bwrap && exec " + scan});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.err, "扫描失败: 无法把 PhotoRec 关进隔离环境" + c.said)) << r.err;
        EXPECT_TRUE(has(r.err, "以管理员身份扫描时不会不加隔离地运行它")) << r.err;
        EXPECT_FALSE(has(r.out, "[进度]")) << r.out;
        const fs::path session = session_of(r.out);
        ASSERT_FALSE(session.empty()) << r.out;
        EXPECT_FALSE(fs::exists(session / "engine" / "photorec.log")) << "PhotoRec ran";
        for (const auto& e : fs::directory_iterator(session))
            EXPECT_FALSE(e.path().filename().string().starts_with("recovered")) << e.path();
    }
    EXPECT_EQ(running_named(photorec), 0u);
    EXPECT_EQ(sha256sum_of(card.image), before);
}

// ---- PhotoRec that does not do its job ----------------------------------------------------------------------

TEST(ScanE2E, PhotoRecThatNeverScansIsAFailedScan) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const Card card = make_card(t.path(), "64M");
    const std::string before = sha256sum_of(card.image);
    // A stand-in for a PhotoRec that cannot open the card: it says so and exits 1.
    const fs::path failing = t / "pr-fails";
    write_file(failing, "#!/bin/sh\necho 'Unable to open file or device card: Permission denied'\nexit 1\n");
    fs::permissions(failing, fs::perms::owner_all);
    struct Case {
        std::string cmd;
        bool real;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"bogus", true, "扫描失败: PhotoRec 没有开始扫描就退出了（exit=Some(0)）：PhotoRec syntax error: bogus\n"},
             {"inter", true, "扫描失败: PhotoRec 停在需要按键的界面（>[ Search ]"},
             {"search", false,
              "扫描失败: PhotoRec 没有开始扫描就退出了（exit=Some(1)）：Unable to open file or device card: Permission "
              "denied\n"},
         }) {
        SCOPED_TRACE(c.cmd);
        const fs::path photorec = c.real ? own_photorec(t.path()) : failing;
        const fs::path root = t / ("sessions-" + c.cmd);
        RunResult r = testsupport::salvor({"scan", "--device", card.image.string(), "--sessions-root", root.string(), "--photorec",
                              photorec.string(), "--cmd", c.cmd});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.error)) << r.err;
        const fs::path session = session_of(r.out);
        EXPECT_FALSE(fs::exists(session / "scan-report.json"));
        EXPECT_EQ(member(read_file(session / "session.json"), "engine"), "\"\"");
        EXPECT_FALSE(has(r.out, "[3/5]"));
        EXPECT_FALSE(fs::exists(session / "reserve.bin"));
        EXPECT_EQ(running_named(photorec), 0u);
    }
    EXPECT_EQ(sha256sum_of(card.image), before);
}

TEST(ScanE2E, PhotoRecLeftInItsMenuIsEndedAsFinished) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const Card card = make_card(t.path(), "64M");
    const fs::path photorec = own_photorec(t.path());
    RunResult r = testsupport::salvor({"scan", "--device", card.image.string(), "--sessions-root", (t / "sessions").string(),
                          "--photorec", photorec.string(), "--cmd", "partition_none,search,inter"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  [完成] ")) << r.out;
    EXPECT_TRUE(has(r.out, "      引擎收尾: 已到 100% 后自己没退出（停在菜单），由本工具主动结束进程\n"));
    const fs::path session = session_of(r.out);
    const std::string report = read_file(session / "scan-report.json");
    EXPECT_EQ(member(report, "engine_forced_finish"), "true");
    EXPECT_EQ(member(report, "canceled"), "false");
    EXPECT_EQ(member(report, "total_files"), "4");
    EXPECT_EQ(running_named(photorec), 0u);
    expect_originals_recovered(card, carved(session, "recovered.1"));
}

// ---- Resume ---------------------------------------------------------------------------------------------------

class ScanResumeE2E : public testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS(why_no_fixture_tools());
        card_ = make_card(t_.path(), "64M");
        photorec_ = own_photorec(t_.path());
        hash_ = sha256sum_of(card_.image);
        RunResult r = testsupport::salvor({"scan", "--device", card_.image.string(), "--sessions-root", (t_ / "sessions").string(),
                              "--photorec", photorec_.string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        session_ = session_of(r.out);
        // The sectors the deleted files start at, from PhotoRec's names (f<sector>...).
        for (const auto& [name, _] : carved(session_, "recovered.1")) sectors_.push_back(std::stoull(name.substr(1, 7)));
        std::sort(sectors_.begin(), sectors_.end());
        ASSERT_EQ(sectors_.size(), 4u);
        report_ = read_file(session_ / "scan-report.json");
        session_json_ = read_file(session_ / "session.json");
    }

    // photorec.ses as PhotoRec writes it: a stamp, the device and its parameters, the free space.
    void write_ses(const std::string& status) {
        write_file(session_ / "engine" / "photorec.ses",
                   "#1797169009\n" + card_.image.string() +
                       " partition_none,255,blocksize,512,fileopt,options,paranoid,keep_corrupted_file_no,wholespace,"
                       "search," + status + ",inter\n0-131071\n");
    }

    RunResult resume(const fs::path& device) {
        return testsupport::salvor({"scan", "--device", device.string(), "--resume-session", session_.string(), "--photorec",
                       photorec_.string()});
    }

    TempDir t_;
    Card card_;
    fs::path photorec_;
    std::string hash_;
    fs::path session_;
    std::vector<uint64_t> sectors_;
    std::string report_, session_json_;
};

TEST_F(ScanResumeE2E, SameCardContinuesFromTheResumeFile) {
    const uint64_t from = sectors_[1];
    write_ses(fmt::format("status=ext2_off,{}", from));
    // The finished run's progress records reach the card's end, further than the break point; a run
    // stopped at it would have left none past it.
    fs::remove(session_ / "engine" / "progress.jsonl");
    // A FIFO left in the earlier carving folder under a product's name is no product of the session.
    ASSERT_EQ(::mkfifo((session_ / "recovered.1" / "f0000001.jpg").c_str(), 0644), 0);
    RunResult r = resume(card_.image);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string command = fmt::format("partition_none,255,blocksize,512,search,status=ext2_off,{}", from);
    EXPECT_TRUE(has(r.out, "续扫模式: 复用会话 " + session_.string() + "\n会话目录: " + session_.string() + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "断点命令: " + command + "\n"));
    EXPECT_TRUE(has(r.out, "块大小  : 512 字节（沿用断点文件）\n命令串  : /cmd " + card_.image.string() + " \"" +
                               command + "\"\n"));

    // The new carving folder holds exactly the files from the resume position on.
    auto again = carved(session_, "recovered.2");
    std::vector<uint64_t> got;
    for (const auto& [name, _] : again) got.push_back(std::stoull(name.substr(1, 7)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<uint64_t>(sectors_.begin() + 1, sectors_.end()));

    const std::string report = read_file(session_ / "scan-report.json");
    EXPECT_EQ(member(report, "resumed"), "true");
    EXPECT_EQ(member(report, "total_files"), "7");
    EXPECT_FALSE(has(report, "f0000001.jpg")) << report;
    EXPECT_TRUE(has(r.out, "合计 7 个文件")) << r.out;
    EXPECT_EQ(member(report, "recovered_dirs"), "[\"recovered.1\", \"recovered.2\"]");
    EXPECT_NEAR(std::stod(member(report, "total_elapsed_sec")),
                std::stod(member(report_, "total_elapsed_sec")) + std::stod(member(report, "elapsed_sec")), 0.0015);
    EXPECT_EQ(member(read_file(session_ / "session.json"), "elapsed_sec"), member(report, "elapsed_sec"));
    EXPECT_EQ(sha256sum_of(card_.image), hash_);
}

// A break point that is not this run's, past the card or of another block size than its carving pass
// searched by, would end the resume at once, or search another grid, as if it had read the card. It is
// not taken: the resume goes on from the run's own progress, by its own block size, and says so.
TEST_F(ScanResumeE2E, ABreakPointThatIsNotTheRunsOwnIsNotTaken) {
    struct Case {
        const char* what;
        std::string ses;  // the parameters after the device
        std::string said;
    };
    const uint64_t from = sectors_[1];
    for (const Case& c : {Case{"past the card", "partition_none,blocksize,512,search,status=ext2_off,999999",
                               "      ⚠ 断点文件里记的位置（第 999999 扇区）超出了这张卡（一共只有 131072 扇区），"
                               "没有用它：这次从上次扫描进度记下的位置接着扫\n"},
                          Case{"another block size", fmt::format("partition_none,blocksize,8192,search,status=ext2_off,{}", from),
                               "      ⚠ 断点文件里的块大小（8192 字节）和上次扫描用的（512 字节）不一样，"
                               "没有用它：这次从上次扫描进度记下的位置接着扫\n"}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(session_ / "recovered.2");
        fs::remove_all(session_ / "engine" / "photorec");
        write_file(session_ / "engine" / "photorec.ses", "#1797169009\n" + card_.image.string() + " " + c.ses + "\n");
        write_file(session_ / "engine" / "photorec.log", "Pass 0 (blocksize=512) STATUS_FIND_OFFSET\n"
                                                         "Pass 1 (blocksize=512) STATUS_EXT2_OFF\n");
        write_file(session_ / "engine" / "progress.jsonl",
                   fmt::format("{{\"t_ms\":1,\"mode\":\"screen\",\"percent\":1.00,\"sector\":{},\"total_sectors\":131072,"
                               "\"files_found\":1}}\n",
                               from));
        RunResult r = resume(card_.image);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.said)) << r.err;
        EXPECT_TRUE(has(r.out, fmt::format("断点命令: partition_none,blocksize,512,search,status=ext2_off,{}\n", from)))
            << r.out;
        auto again = carved(session_, "recovered.2");
        std::vector<uint64_t> got;
        for (const auto& [name, _] : again) got.push_back(std::stoull(name.substr(1, 7)));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, std::vector<uint64_t>(sectors_.begin() + 1, sectors_.end()));
    }
}

TEST_F(ScanResumeE2E, OffsetPassSessionStartsOverFromTheFirstSector) {
    write_ses("status=find_offset");
    // Progress records of the offset pass reach far into the card; they must not become the position.
    write_file(session_ / "engine" / "progress.jsonl",
               "{\"t_ms\":5,\"mode\":\"screen\",\"percent\":90.00,\"sector\":117964,\"total_sectors\":131072,"
               "\"files_found\":0}\n");
    RunResult r = resume(card_.image);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "断点命令: partition_none,255,blocksize,512,search\n"))
        << r.out;
    EXPECT_EQ(carved(session_, "recovered.2").size(), 4u);
    expect_originals_recovered(card_, carved(session_, "recovered.2"));
}

// Stopped again and again, a scan of a card whose large file spans the stops gives every deleted file
// back whole, once: each resume goes on from where the run before it got to, or from the first sector
// of the file that run was still writing, and the cut-off copy of that file is not offered beside the
// whole one. The card is read as slowly as a slow card where the stops must land inside that file: a
// stop reaches PhotoRec a moment after it is asked for, and a fast machine writes the whole file in
// that moment.
TEST(ScanResumeStopsE2E, EveryFileComesBackWholeAndOnce) {
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::ReadThrottle::why_unavailable());
    TempDir t;
    const fs::path src = t / "src";
    fs::create_directories(src);
    const fs::path image = t / "card.img";
    sh("truncate -s 2G " + q(image) + " && mkfs.vfat -F 32 " + q(image) + " >/dev/null");
    // A dozen photos kept at the card's start end PhotoRec's offset pass at once; a kept gigabyte of
    // nothing PhotoRec knows lets its carving pass show progress before it gets to the deleted files.
    sh("cd " + q(src) + " && ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120 -frames:v 1 keep.jpg");
    for (int i = 0; i < 12; ++i) sh("mcopy -i " + q(image) + " " + q(src / "keep.jpg") + fmt::format(" ::/keep{}.jpg", i));
    sh("cd " + q(src) + " && openssl enc -aes-128-ctr -pass pass:fill -nosalt -pbkdf2 < /dev/zero 2>/dev/null"
                        " | head -c 1000000000 > fill.bin && mcopy -i " + q(image) + " fill.bin ::/ && rm fill.bin");
    // Deleted: photos of several sizes, a clip, and an archive of 400 MB of the same bytes on every run,
    // which PhotoRec takes a while to write.
    for (int i = 1; i <= 4; ++i)
        sh("cd " + q(src) + fmt::format(" && ffmpeg -loglevel error -f lavfi -i mandelbrot=size={}x{} -frames:v 1 -q:v 2 p{}.jpg",
                                        320 * i, 240 * i, i));
    sh("cd " + q(src) + " && openssl enc -aes-128-ctr -pass pass:card -nosalt -pbkdf2 < /dev/zero 2>/dev/null"
                        " | head -c 400000000 > big.bin && touch -t 202001010000 big.bin && zip -q -X -0 big.zip big.bin"
                        " && rm big.bin && ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15"
                        " -pix_fmt yuv420p -fflags +bitexact clip.mp4");
    const std::vector<std::string> deleted{"p1.jpg", "p2.jpg", "big.zip", "p3.jpg", "clip.mp4", "p4.jpg"};
    for (const auto& name : deleted) sh("mcopy -i " + q(image) + " " + q(src / name) + " ::/");
    for (const auto& name : deleted) sh("mdel -i " + q(image) + " ::/" + name);
    const std::string card_hash = sha256sum_of(image);
    const testsupport::LoopDevice card(image);
    testsupport::ReadThrottle throttle(card.device());
    // A card read at full speed, one of a fast card reader, and one read as slowly as a cheap stick.
    constexpr uint64_t kFull = 0, kFast = 256ull << 20, kSlow = 16ull << 20;
    const fs::path photorec = own_photorec(t.path());
    const fs::path cancel = t / "cancel.flag";

    // The carving folders of a session by number: the last is the running scan's once it has begun.
    auto folders = [](const fs::path& session) {
        std::map<int, fs::path> out;
        std::error_code ec;
        for (const auto& d : fs::directory_iterator(session, ec))
            if (d.path().filename().string().starts_with("recovered."))
                out.emplace(std::stoi(d.path().extension().string().substr(1)), d.path());
        return out;
    };
    // A carving folder the running scan made holds a file named so: the archive while PhotoRec writes
    // it, then once it is finished and named after its content.
    const std::regex writing(R"(f\d+\.zip)"), finished(R"(f\d+_big\.zip)");
    auto run_holds = [&](const fs::path& session, int folders_before, const std::regex& name) {
        // Only once the run's carving pass has shown where it is (files found) is there a position to
        // go on from; before that a resume starts over.
        std::error_code ec;
        if (!fs::exists(session / "engine" / "progress.jsonl", ec) ||
            !std::regex_search(read_file(session / "engine" / "progress.jsonl"), std::regex(R"("files_found":[1-9])")))
            return false;
        const auto all = folders(session);
        if (all.empty() || all.rbegin()->first <= folders_before) return false;
        for (const auto& f : fs::directory_iterator(all.rbegin()->second, ec))
            if (std::regex_match(f.path().filename().string(), name) && f.file_size(ec) > 0) return true;
        return false;
    };
    // Stopped twice while the archive is being written, once after it, then resumed to the end. The
    // first run reaches the archive at a fast reader's pace and goes on slowly from there; the second
    // begins at the archive and reads it slowly; the rest read at full speed.
    fs::path session;
    int stops = 0, cut_off = 0;
    for (const std::regex* stop_when : {&writing, &writing, &finished, static_cast<const std::regex*>(nullptr)}) {
        fs::remove(cancel);
        std::vector<std::string> args{"scan", "--device", card.device(), "--photorec", photorec.string(),
                                      "--cancel-file", cancel.string()};
        if (session.empty()) args.insert(args.end(), {"--sessions-root", (t / "sessions").string()});
        else args.insert(args.end(), {"--resume-session", session.string()});
        uint64_t reached = 0;  // where the stopped run's carving got to, as its progress showed
        std::vector<uint64_t> started;  // the first sectors of the session's products
        if (!session.empty()) {
            for (const auto& line : lines_of(read_file(session / "engine" / "progress.jsonl"))) {
                std::smatch m;
                if (std::regex_search(line, m, std::regex(R"("sector":(\d+))"))) reached = std::stoull(m[1]);
            }
            if (auto idx = salvor::read_index_json(session))
                for (const auto& e : idx->entries) started.push_back(e.sector);
        }
        const int folders_before = session.empty() || folders(session).empty() ? 0 : folders(session).rbegin()->first;
        throttle.limit(stops == 0 ? kFast : stops == 1 ? kSlow : kFull);
        std::unique_ptr<Background> bg;
        {
            testsupport::ReadThrottle::Inside inside(throttle);
            bg = std::make_unique<Background>(args, t.path());
        }
        if (stop_when) {
            // Until PhotoRec has ended, however slow the machine.
            for (int i = 0; i < 60000 && !has(bg->out(), "[3/5] 引擎退出"); ++i) {
                const fs::path at = session.empty() ? fs::path(session_of(bg->out())) : session;
                if (!at.empty() && run_holds(at, folders_before, *stop_when)) {
                    if (stops == 0) throttle.limit(kSlow);
                    write_file(cancel, "1");
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        RunResult r = bg->wait();
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        if (session.empty()) session = session_of(r.out);
        ASSERT_FALSE(session.empty()) << r.out << r.err;
        std::smatch m;
        if (std::regex_search(r.out, m, std::regex("断点命令: [^\n]*status=ext2_off,(\\d+)\n"))) {
            // Never behind what the user saw, unless to take a file the stopped run left cut off whole.
            const uint64_t from = std::stoull(m[1]);
            EXPECT_TRUE(from >= reached || std::count(started.begin(), started.end(), from) > 0)
                << "resumed from " << from << " behind " << reached;
        }
        if (member(read_file(session / "scan-report.json"), "canceled") != "true") break;
        ++stops;
        // A stop inside the archive leaves it cut off in the run's carving folder.
        if (const auto all = folders(session); stop_when == &writing && !all.empty() && all.rbegin()->first > folders_before) {
            std::error_code ec;
            for (const auto& f : fs::directory_iterator(all.rbegin()->second, ec))
                if (f.path().extension() == ".zip" && f.file_size(ec) > 0 && f.file_size(ec) < fs::file_size(src / "big.zip"))
                    ++cut_off;
        }
        // The results of each stop are shown before going on: their products become the index.
        RunResult shown = testsupport::salvor({"preview", "--dir", session.string(), "--no-thumbs"});
        ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
    }
    ASSERT_EQ(member(read_file(session / "scan-report.json"), "canceled"), "false");
    EXPECT_EQ(stops, 3);
    EXPECT_EQ(cut_off, 2) << "the archive was written whole before a stop that was asked for inside it";

    RunResult preview = testsupport::salvor({"preview", "--dir", session.string(), "--no-thumbs"});
    ASSERT_EQ(preview.exit_code, 0) << preview.out << preview.err;
    auto idx = salvor::read_index_json(session);
    ASSERT_TRUE(idx.ok()) << idx.error();
    std::map<std::string, int> offered;         // sha256 -> entries offered
    std::map<uint64_t, std::string> at_sector;  // sector -> the entry offered there
    for (const auto& e : idx->entries) {
        if (!salvor::indexed(e) || !e.dup_of.empty()) continue;
        ++offered[e.sha256];
        if (e.sector != 0) {
            auto [it, fresh] = at_sector.emplace(e.sector, e.rel);
            EXPECT_TRUE(fresh) << e.rel << " and " << it->second << " are offered from one sector";
        }
    }
    for (const auto& name : deleted) EXPECT_EQ(offered[sha256sum_of(src / name)], 1) << name;
    EXPECT_EQ(sha256sum_of(image), card_hash);
}

TEST_F(ScanResumeE2E, AnotherCardIsRefused) {
    write_ses(fmt::format("status=ext2_off,{}", sectors_[1]));
    TempDir other;
    const Card second = make_card(other.path(), "48M");
    RunResult r = resume(second.image);
    EXPECT_EQ(r.exit_code, 6);
    const std::string fp = member(session_json_, "fingerprint");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m,
                                  std::regex("^插着的这张卡不是扫描的那张，不能续扫：断点属于 " + fp.substr(1, 8) +
                                             "（64.0 MB），当前是 ([0-9a-f]{8})（48.0 MB）\n"
                                             "把原来那张卡插回来再继续，或者选「从头重新扫描」。\n$")))
        << r.err;
    EXPECT_NE(m[1], fp.substr(1, 8));
    EXPECT_FALSE(has(r.out, "会话目录: "));
    EXPECT_EQ(read_file(session_ / "scan-report.json"), report_);
    EXPECT_EQ(read_file(session_ / "session.json"), session_json_);
    EXPECT_FALSE(fs::exists(session_ / "recovered.2"));
}

// The card given to a resume is refused, each time before anything of the session changes, with the code
// the window words its answer by and a sentence that ends the resume: the card written since the scan (its
// carved files' heads overwritten: as a card alike would read), and no card where one was named.
TEST_F(ScanResumeE2E, EveryRefusalOfTheCardSaysWhyAndChangesNothing) {
    write_ses(fmt::format("status=ext2_off,{}", sectors_[1]));
    const fs::path written = t_ / "written.img", gone = t_ / "gone.img";
    sh("cp " + q(card_.image) + " " + q(written));
    for (uint64_t sector : sectors_)
        sh(fmt::format("head -c 4096 /dev/urandom | dd of={} bs=512 seek={} conv=notrunc status=none", q(written), sector));
    const std::string put_back = "把原来那张卡插回来再继续，或者选「从头重新扫描」。\n";
    struct Case {
        fs::path device;
        int code;
        std::string starts, ends;
    };
    for (const Case& c : std::vector<Case>{
             {written, 6, fmt::format(salvor::kNotAsScanned, written.string()) + "\n所以不能续扫。\n" + put_back, put_back},
             {gone, 1, "无法识别源设备: ", "\n所以不能续扫。\n"},
         }) {
        SCOPED_TRACE(c.device.string());
        const auto before = testsupport::tree_snapshot(session_);
        const RunResult r = resume(c.device);
        EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with(c.starts)) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.ends)) << r.err;
        EXPECT_FALSE(has(r.out, "会话目录: ")) << r.out;
        testsupport::expect_tree_as_before(before, session_);
    }
}

TEST_F(ScanResumeE2E, SessionWithoutResumeFileFails) {
    // A scan that ran to its end leaves no photorec.ses behind.
    ASSERT_FALSE(fs::exists(session_ / "engine" / "photorec" / "photorec.ses"));
    RunResult r = resume(card_.image);
    EXPECT_EQ(r.exit_code, 7);
    // The shell takes the announcement for a started scan: none, and no reserve is claimed.
    EXPECT_FALSE(has(r.out, "会话目录: ")) << r.out;
    EXPECT_FALSE(has(r.out, "续扫模式: ")) << r.out;
    EXPECT_FALSE(has(r.out, "收尾预留: ")) << r.out;
    EXPECT_FALSE(fs::exists(session_ / "reserve.bin"));
    EXPECT_TRUE(r.err.starts_with("续扫失败: 读不到断点文件 " + (session_ / "engine" / "photorec" / "photorec.ses").string() +
                                  "（只能从头扫）: "))
        << r.err;
    EXPECT_EQ(read_file(session_ / "scan-report.json"), report_);
    EXPECT_EQ(read_file(session_ / "session.json"), session_json_);
    EXPECT_EQ(sha256sum_of(card_.image), hash_);
}

TEST(ScanE2E, LowSpaceStopWrittenAsSoonAsTheSessionExistsStopsTheScan) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const Card card = make_card(t.path(), "3G");
    const fs::path photorec = own_photorec(t.path());
    const fs::path cancel = t / "cancel.flag";
    const fs::path root = t / "sessions";
    Background bg({"scan", "--device", card.image.string(), "--sessions-root", root.string(), "--photorec",
                   photorec.string(), "--cancel-file", cancel.string()},
                  t.path());
    ASSERT_GT(bg.pid(), 0);
    // The shell's low-space watchdog acts the moment the session folder appears, before PhotoRec runs.
    auto has_session = [&] {
        std::error_code ec;
        return fs::is_directory(root, ec) && !fs::is_empty(root, ec);
    };
    for (int i = 0; i < 20000 && !has_session(); ++i) std::this_thread::sleep_for(1ms);
    write_file(cancel, "2");
    RunResult r = bg.wait();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\n  [取消] 收到 GUI 取消请求（空间不足，立即收手）\n")) << r.out;
    EXPECT_EQ(member(read_file(fs::path(session_of(r.out)) / "scan-report.json"), "canceled"), "true");
    EXPECT_EQ(running_named(photorec), 0u);
}

TEST(ScanE2E, RelativeSessionsRootIsAnnouncedAbsolute) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const Card card = make_card(t.path(), "64M");
    const fs::path relative = fs::relative(t / "sessions", fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    RunResult r = testsupport::salvor({"scan", "--device", card.image.string(), "--sessions-root", relative.string(), "--photorec",
                          own_photorec(t.path()).string(), "--live-preview"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path session = session_of(r.out);
    EXPECT_TRUE(session.is_absolute()) << session;
    EXPECT_TRUE(fs::equivalent(session.parent_path(), t / "sessions"));
    size_t thumbs = 0;
    for (const auto& line : lines_of(read_file(session / "engine" / "live.jsonl"))) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("\"thumb\":\"([^\"]+)\""))) continue;
        ++thumbs;
        EXPECT_TRUE(fs::path(std::string(m[1])).is_absolute()) << line;
    }
    EXPECT_GT(thumbs, 0u);
}

// ---- Options, modes and refusals --------------------------------------------------------------------------

TEST(ScanE2E, UsageErrorsAndRefusals) {
    TempDir t;
    write_file(t / "small.img", std::string(1 << 20, '\0'));
    write_file(t / "not-a-program", "data");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // the start of standard error
        bool opening;     // the opening lines are printed first
    };
    const std::string dev = (t / "small.img").string();
    for (const Case& c : std::vector<Case>{
             {{"scan"}, 2, "缺少 --device\n", false},
             {{"scan", "--device"}, 2, "缺少 --device\n", false},
             {{"scan", "--device", dev, "extra"}, 2, "未知参数: extra\n", false},
             {{"scan", "--device=" + dev}, 2, "未知参数: --device=" + dev + "\n", false},
             {{"scan", "--device", (t / "missing.img").string()}, 1, "无法识别源设备: 读不到", true},
             {{"scan", "--device", dev, "--resume-session", (t / "nosuch").string()},
              1,
              "打开会话失败: 会话目录不存在: " + (t / "nosuch").string() + "\n",
              true},
             {{"scan", "--device", dev, "--sessions-root", (t / "s").string(), "--photorec", (t / "nope").string()},
              1,
              "扫描失败: 找不到 PhotoRec：" + (t / "nope").string() + "\n",
              true},
             {{"scan", "--device", dev, "--sessions-root", (t / "s").string(), "--photorec",
               (t / "not-a-program").string()},
              1,
              "扫描失败: 启动 PhotoRec 失败: ",
              true},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = testsupport::salvor(c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.out.starts_with("=== salvor scan ===\n权限    : "), c.opening) << r.out;
        if (!c.opening) {
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_FALSE(fs::exists(t / "s" / "scan-report.json"));
}

TEST(ScanE2E, LegacyOutputFolderHasNoSession) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const Card card = make_card(t.path(), "64M");
    const fs::path out = t / "out";
    RunResult r = testsupport::salvor({"scan", "--device", card.image.string(), "--out", out.string(), "--sessions-root",
                          (t / "ignored").string(), "--photorec", own_photorec(t.path()).string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "输出目录: " + out.string() + "（--out 老行为，不建 session）\n"));
    EXPECT_FALSE(has(r.out, "会话目录: "));
    EXPECT_FALSE(has(r.out, "\n会话: "));
    EXPECT_FALSE(has(r.out, "设备信息: "));
    EXPECT_FALSE(fs::exists(out / "session.json"));
    EXPECT_FALSE(fs::exists(out / "reserve.bin"));
    EXPECT_FALSE(fs::exists(t / "ignored"));
    const std::string report = read_file(out / "scan-report.json");
    EXPECT_EQ(member(report, "session_id"), "null");
    EXPECT_EQ(member(report, "fingerprint"), "null");
    EXPECT_EQ(member(report, "device_bytes"), "0");
    EXPECT_EQ(member(report, "recovered_dir"), "\"recovered.1\"");
    expect_originals_recovered(card, carved(out, "recovered.1"));
}

// The card is given as its image file; the file system inside it is loop-mounted and the sessions
// root lies there: the scan would write into the image it reads.
TEST(ScanE2E, SessionsRootOnAFileSystemMountedFromTheCardImageIsRefused) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_tool("mount"));
    SKIP_UNLESS(testsupport::why_no_tool("mkfs.ext4"));
    TempDir t;
    const fs::path image = t / "card.img";
    sh("truncate -s 64M " + q(image) + " && mkfs.ext4 -q -F " + q(image));
    testsupport::LoopDevice loop(image);
    const fs::path mnt = t / "mnt";
    const testsupport::Mounted mounted(loop.device(), mnt);
    ASSERT_EQ(mounted.error(), "");
    RunResult r = testsupport::salvor({"scan", "--device", image.string(), "--sessions-root", (mnt / "sessions").string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("会话目录不能放在正在扫描的这张卡上：" + (mnt / "sessions").string())) << r.err;
    EXPECT_FALSE(fs::exists(mnt / "sessions"));
}

TEST(ScanE2E, SessionsRootOnTheCardBeingScannedIsRefused) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(why_no_fixture_tools());
    SKIP_UNLESS(testsupport::why_no_tool("mount"));
    TempDir t;
    // A FAT card where this kernel mounts FAT, else a card formatted ext2: where the root lies is
    // what counts, not how the card is formatted.
    const bool vfat = has(read_file("/proc/filesystems"), "\tvfat\n");
    const Card card = vfat ? make_card(t.path(), "64M") : Card{t / "card.img", {}};
    if (!vfat) sh("truncate -s 64M " + q(card.image) + " && mkfs.ext2 -q -F " + q(card.image));
    const std::string before = sha256sum_of(card.image);
    testsupport::LoopDevice loop(card.image);
    const fs::path mnt = t / "mnt";
    const testsupport::Mounted mounted(loop.device(), mnt, "", "ro");
    ASSERT_EQ(mounted.error(), "");
    RunResult r = testsupport::salvor({"scan", "--device", loop.device(), "--sessions-root", (mnt / "sessions").string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("会话目录不能放在正在扫描的这张卡上：" + (mnt / "sessions").string())) << r.err;
    EXPECT_FALSE(has(r.out, "会话目录: "));
    EXPECT_EQ(sha256sum_of(card.image), before);
}

// Two cards alike: the save place on the second one is refused as the recovery would refuse it, before
// an hour of scanning, and nothing is made on it.
TEST(ScanE2E, SavePlaceTheRecoveryWouldRefuseIsRefusedBeforeTheScan) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tool("mount"));
    TempDir t;
    const fs::path image = t / "card.img", twin_image = t / "twin.img";
    sh("truncate -s 64M " + q(image) + " && mkfs.ext2 -q -F " + q(image) + " && cp " + q(image) + " " + q(twin_image));
    testsupport::LoopDevice card(image);
    testsupport::LoopDevice twin(twin_image, {});
    const fs::path mnt = t / "twin";
    const testsupport::Mounted mounted(twin.device(), mnt);
    ASSERT_EQ(mounted.error(), "");
    const fs::path parent = mnt / "Lumivor恢复", target = parent / "本次恢复";
    RunResult r = testsupport::salvor({"scan", "--device", card.device(), "--sessions-root", (parent / ".lvwork").string(),
                                       "--target", target.string()});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("不能把文件救回到原来那张卡\n\n你要保存的位置：" + target.string())) << r.err;
    EXPECT_TRUE(has(r.err, "就是这张卡")) << r.err;
    EXPECT_FALSE(has(r.out, "会话目录: "));
    EXPECT_FALSE(fs::exists(parent));
}
