// The export check and the export runner against the fake engine: list files, verdicts, the line
// protocol (names with blanks among them), manifests, a chatty error stream, one export at a time, and
// the quit path with its removal of a partly written file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/decimal.h"
#include "shell/runner/exportcheck.h"
#include "shell/runner/exportrun.h"
#include "shell/runner/listfile.h"
#include "tests/shell/fake.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the export check and the export runner with scripted engine output and compares the JSON
// they return, the progress events they emit and the files they leave behind. The check runs the
// engine twice, first for the organize status and then for a dry-run export, so its scripts are
// keyed by command; this constant is the status answer that lets a case reach the second run. The
// runner reads the engine's output line by line and keeps the current file in a shared
// ExportRecord, which the quit path uses to stop the engine and remove the unfinished file.
const json kOrganized = json::array({{{"out", "{\"ok\":true,\"phase\":\"done\"}"}}});

TEST(ExportCheck, Verdicts) {
    struct Case {
        const char* label;
        json status;
        json dry_run;
        std::vector<std::string> files;
        json result;        // expected object
        std::string error;  // or this error
    };
    // The order of the checks shows in the cases: the organize status is judged before an empty
    // selection, and the selection before the dry run. Only a boolean true passes, so "ok":"true"
    // counts as a refusal. A passing verdict has its kind replaced by "ok", while a refusal
    // without a kind or message gets "target" and a general text.
    const std::vector<Case> cases = {
        {"not organized, nothing picked", json::array({{{"out", "{\"ok\":false,\"phase\":\"working\"}"}}}), json::array(), {},
         {{"ok", false}, {"kind", "organize"}, {"message", "扫描结果尚未整理完成。"}, {"phase", "working"}}, ""},
        {"blocked", json::array({{{"out", "{\"ok\":false,\"phase\":\"blocked\"}"}}}), json::array(), {"a"},
         {{"ok", false}, {"kind", "card"}, {"message", "请插回本次扫描的存储卡。"}, {"phase", "blocked"}}, ""},
        {"no status", json::array(), json::array(), {"a"},
         {{"ok", false}, {"kind", "organize"}, {"message", "扫描结果尚未整理完成。"}, {"detail", "查整理状态没有返回结论：引擎无输出"}}, ""},
        {"nothing picked", kOrganized, json::array(), {}, nullptr, "还没勾选要恢复的文件"},
        {"passing verdict", kOrganized,
         json::array({{{"out", "{\"ok\":true,\"kind\":\"x\",\"files\":2,\"bytes\":10,\"dest_disk\":null}"}}}), {"a", "b"},
         {{"ok", true}, {"kind", "ok"}, {"files", 2}, {"bytes", 10}, {"dest_disk", nullptr}}, ""},
        {"bare refusal", kOrganized, json::array({{{"out", "{\"ok\":false}"}}, {{"exit", 1}}}), {"a"},
         {{"ok", false}, {"kind", "target"}, {"message", "这个位置现在没法恢复，换一个再试"}}, ""},
        {"ok as a string", kOrganized,
         json::array({{{"out", "{\"ok\":\"true\",\"kind\":\"card\",\"error\":\"不是原来那张卡\",\"code\":3}"}}}), {"a"},
         {{"ok", false}, {"kind", "card"}, {"message", "不是原来那张卡"}}, ""},
        {"usage only", kOrganized, json::array({{{"err", " usage "}}, {{"exit", 2}}}), {"a"}, nullptr, "复核没有返回结论：usage"},
        {"silent", kOrganized, json::array(), {"a"}, nullptr, "复核没有返回结论：引擎无输出"},
        {"a name the list cannot carry", kOrganized, json::array(), {"a\nb"}, nullptr,
         "文件名没法交给引擎（含换行、以 # 开头或首尾有空白）：a\nb"},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each command gets its own script, because one check starts the engine once per command.
        fake::Scenario s(dir, json{{"organize-status", c.status}, {"export", c.dry_run}});
        const auto a = shell::check_recover_body(fake::engine, "/s", "/d", c.files);
        if (!c.error.empty()) {
            EXPECT_EQ(a.error(), c.error);
        } else {
            ASSERT_TRUE(a.ok()) << a.error();
            EXPECT_EQ(*a, c.result);
        }
    }
}

TEST(ExportCheck, ListFileIsPrivateAndGoneAfterwards) {
    testsupport::TempDir dir;
    fake::Scenario s(dir, json{{"organize-status", kOrganized}, {"export", json::array({{{"out", "{\"ok\":true}"}}})}});
    ASSERT_TRUE(shell::check_recover_body(fake::engine, "/s", "/d", {"a.jpg", "b c.jpg", "d"}).ok());
    // Record 0 belongs to the organize-status run; the dry-run export is the second start.
    const json rec = s.start_record(1);
    const auto argv = rec["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[0], "export");
    EXPECT_EQ(argv[4].substr(0, 1), "@");
    EXPECT_EQ(argv[7], "--dry-run");
    // The argument is "@" followed by the path of the list file, so the first character is cut off
    // to get the path.
    const fs::path list = argv[4].substr(1);
    EXPECT_EQ(list.filename().string().rfind("lumivor-check-" + std::to_string(getpid()) + "-", 0), 0u);
    // Names are joined by line breaks with none after the last, which is why a name that contains
    // one cannot be carried.
    EXPECT_EQ(rec["list"], "a.jpg\nb c.jpg\nd");
    EXPECT_EQ(rec["list_mode"], "0600");
    EXPECT_EQ(rec["list_dir_mode"], "0700");
    EXPECT_FALSE(fs::exists(list));
}

TEST(ListFile, APlantedLinkIsNeverWrittenThrough) {
    testsupport::TempDir dir;
    std::string error;
    // The next number is known: plant a link under that very name.
    auto probe = shell::ListFile::write("lumivor-probe", {"x"}, error);
    ASSERT_TRUE(error.empty()) << error;
    const fs::path folder = fs::path(probe.path()).parent_path();
    // Asking for the number uses it up, so the next write takes the one after: if this call
    // returns 7, the file will be numbered 8.
    const uint64_t next = shell::next_list_number() + 1;
    const fs::path planted = folder / ("lumivor-probe-" + std::to_string(getpid()) + "-" + std::to_string(next) + ".txt");
    fs::create_symlink(dir / "victim", planted);
    auto file = shell::ListFile::write("lumivor-probe", {"y"}, error);
    EXPECT_FALSE(error.empty());
    // The link's target did not exist, so a write that followed the link would have created it.
    EXPECT_FALSE(fs::exists(dir / "victim"));
    // The link sits in the list files' own folder, not in the test's temporary directory, and has
    // to be removed by hand.
    fs::remove(planted);
}

// What one export needs around it: the sink collects the progress events, and the record and
// registry outlive the run so that a test can look at them afterwards or run again on the same
// ones.
struct Export {
    testsupport::TempDir dir;
    fake::Sink sink;
    shell::ExportRecord record;
    shell::EngineRegistry registry;
    // The scenario lives only for this call. Tests that need its records, or that stop the run
    // midway, make their own scenario and call run_export directly.
    lumivor::Result<json> run(const json& steps, const std::vector<std::string>& names, const std::string& dest = "/d") {
        fake::Scenario s(dir, json{{"export", steps}});
        return shell::run_export(fake::engine, "/s", dest, names, record, registry,
                                 [this](const std::string& n, const json& p) { sink.emit(n, p); });
    }
};

// Sizes and decimals are read and written the same under any locale the window runs in: a German one
// writes and reads "1,5" for one and a half, and read that way, the engine's "2.0 KB" is no size at all.
TEST(ExportRun, SizesReadTheSameUnderAGermanLocale) {
    Export e;
    // The locale, made for this test alone when the system has none.
    const fs::path locales = e.dir / "locales";
    fs::create_directories(locales);
    // Exit code 127 stays in place when run throws, as it does when localedef cannot be started,
    // so the test is skipped instead of failing.
    testsupport::RunResult made{127, "", "no localedef"};
    try {
        made = testsupport::run({"localedef", "-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.utf8").string()});
    } catch (const std::runtime_error&) {
    }
    if (made.exit_code != 0) GTEST_SKIP() << "no de_DE.UTF-8 locale can be made here: " << made.err;
    ::setenv("LOCPATH", locales.c_str(), 1);
    // LOCPATH has to be set before this call, since setlocale looks the locale up there.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char written[16];
    std::snprintf(written, sizeof written, "%.1f", 1.5);
    EXPECT_STREQ(written, "1,5") << "the locale is in force";

    const json steps = json::array({
        {{"out", "总数    : 2 个文件，合计 1.5 MB"}},
        {{"out", "  ✓ a.jpg                 2.0 KB  0123456789abcdef"}},
        {{"out", "  ✓ b.jpg                 1.5 MB  fedcba9876543210"}},
        {{"exit", 0}},
    });
    const auto a = e.run(steps, {});
    // 62.25 is exact in binary and lies halfway between 62.2 and 62.3; the expected "62.2" is the
    // tie going to the even digit.
    const std::string fixed = lumivor::fixed_decimal(62.25, 1);
    const auto parsed = lumivor::parse_fixed_decimal("1.5");
    // The locale belongs to the whole process, and a failing ASSERT returns at once, so it is put
    // back before the results are checked.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    ASSERT_TRUE(a.ok()) << a.error();
    // 2.0 KB is 2 × 1024 = 2048 bytes and 1.5 MB is 1.5 × 1048576 = 1572864 bytes.
    EXPECT_EQ((*a)["bytes"], 2048 + 1572864);
    EXPECT_EQ(fixed, "62.2");
    EXPECT_EQ(parsed, 1.5);
}

TEST(ExportRun, LineProtocol) {
    Export e;
    // The names hold single and double blanks, so a row cannot simply be split at whitespace. Two
    // rows, lost.png and f2.jpg, come without a ▶ line before them.
    const json steps = json::array({
        {{"out", "=== salvor export ==="}},
        {{"out", "总数    : 4 个文件，合计 3.0 KB"}},
        {{"out", "▶ IMG 0001.jpg  2048  recovered.1/IMG 0001.jpg"}},
        {{"out", "↻ 1024 2048 IMG 0001.jpg"}},
        {{"out", "  ✓ IMG 0001.jpg                 2.0 KB  0123456789abcdef"}},
        {{"out", "▶ a  b.jpg  100  recovered.1/a  b.jpg"}},
        {{"out", "  ✗ a  b.jpg                          100 B    读回失败: 设备   已断开"}},
        {{"out", "  ✗ lost.png                          1 KB  没有空闲的名字"}},
        {{"out", "  ✓ f2.jpg                       1.5 MB  fedcba9876543210"}},
        {{"out", ""}},
        {{"out", "合计 4 个文件，1.5 MB；校验一致 2/4"}},
        {{"out", "清单: /d/export-manifest_1.json"}},
        {{"out", "结果: 有文件校验失败 ✗（见上面 ✗ 行）"}},
        {{"err", "  warn  "}},
        {{"exit", 1}},
    });
    const auto a = e.run(steps, {});
    ASSERT_TRUE(a.ok()) << a.error();
    const json& o = *a;
    EXPECT_EQ(o["code"], 1);
    EXPECT_EQ(o["ok"], 2);
    EXPECT_EQ(o["count"], 4);
    // Only the ✓ rows count, with the sizes they print; the 100 B and 1 KB of the failed rows are
    // left out.
    EXPECT_EQ(o["bytes"], 2048 + 1572864);
    EXPECT_EQ(o["failed"], json::array({"a  b.jpg", "lost.png"}));
    // The double blank in the name is kept, because it is part of the name, while the run of
    // blanks inside the reason shrinks to one.
    EXPECT_EQ(o["failed_detail"][0], (json{{"name", "a  b.jpg"}, {"rel", "recovered.1/a  b.jpg"}, {"reason", "读回失败: 设备 已断开"}}));
    // The rel path comes from the ▶ line, so a row without one has an empty rel.
    EXPECT_EQ(o["failed_detail"][1], (json{{"name", "lost.png"}, {"rel", ""}, {"reason", "没有空闲的名字"}}));
    EXPECT_EQ(o["actual_dest"], "/d");
    EXPECT_EQ(o["manifest"], "/d/export-manifest_1.json") << "the second export's own manifest";
    EXPECT_EQ(o["stderr"], "warn");
    EXPECT_EQ(o["dest"], "/d");

    const auto ev = e.sink.named("export-progress");
    // One event comes from the total line, two from ▶ lines, one from the ↻ line and four from ✓
    // and ✗ rows. The remaining lines, among them the summary and the manifest, emit nothing.
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_EQ(ev[0], (json{{"phase", "start"}, {"done", 0}, {"total", 4}, {"failed", 0}}));
    EXPECT_EQ(ev[1], (json{{"phase", "file"}, {"done", 0}, {"total", 4}, {"failed", 0}, {"name", "IMG 0001.jpg"},
                           {"file_bytes", 0}, {"file_size", 2048}, {"bytes", 0}}));
    // Bytes are those of finished files plus the current file's progress, here 0 + 1024.
    EXPECT_EQ(ev[2]["file_bytes"], 1024);
    EXPECT_EQ(ev[2]["bytes"], 1024);
    EXPECT_EQ(ev[3], (json{{"phase", "file"}, {"done", 1}, {"total", 4}, {"failed", 0}, {"bytes", 2048}}));
    // A failed file counts as done too, so done reaches 2 while failed is 1.
    EXPECT_EQ(ev[5], (json{{"phase", "file"}, {"done", 2}, {"total", 4}, {"failed", 1}}));
    EXPECT_EQ(ev[6]["failed"], 2);
    // The cleaned view: no list file.
    EXPECT_EQ(e.record.run.pid, 0);
}

// A copy the scan left is a ✓ row like the others, and its note tells it from a file read back from the
// card; a name with blanks, or one without its start line, is taken whole all the same.
TEST(ExportRun, CopiesAreToldFromFilesReadBack) {
    Export e;
    const json steps = json::array({
        {{"out", "总数    : 3 个文件，合计 3.0 KB"}},
        {{"out", "▶ IMG 0001.jpg  1024  recovered.1/f0000100.jpg"}},
        {{"out", "  ✓ IMG 0001.jpg                 1.0 KB  0123456789abcdef  扫描时留下的副本，没能从卡上重新读回核对（这份和卡上同一位置存的内容只有开头一样：卡上的文件可能是分段存放的，也可能这份在扫描后被改过，只能用扫描时留下的这份）"}},
        {{"out", "▶ b.jpg  1024  recovered.1/f0000200.jpg"}},
        {{"out", "  ✓ b.jpg                        1.0 KB  fedcba9876543210"}},
        {{"out", "  ✓ c.jpg                        1.0 KB  fedcba9876543210  扫描时留下的副本，没能从卡上重新读回核对"}},
        {{"out", "清单: /d/export-manifest.json"}},
        {{"exit", 0}},
    });
    const auto a = e.run(steps, {});
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ((*a)["ok"], 3);
    // All three rows count as ok, but only those with a note after the checksum are listed as
    // copies. b.jpg has none and is absent, and c.jpg has no ▶ line, hence its empty rel.
    EXPECT_EQ((*a)["copied"], json::array({{{"name", "IMG 0001.jpg"}, {"rel", "recovered.1/f0000100.jpg"}},
                                            {{"name", "c.jpg"}, {"rel", ""}}}));
    EXPECT_FALSE(a->contains("kind")) << "nothing was refused";
}

// Into a folder that already holds a file of the same name (an earlier recovery into it), the engine
// writes under a numbered name: the outcome names those files, and only those that were written.
TEST(ExportRun, FilesWrittenUnderNumberedNamesAreNamed) {
    Export e;
    const json steps = json::array({
        {{"out", "总数    : 3 个文件，合计 3.0 KB"}},
        {{"out", "▶ f0000100_1.jpg  1024  recovered.1/f0000100.jpg"}},
        {{"out", "  ✓ f0000100_1.jpg               1.0 KB  0123456789abcdef"}},
        {{"out", "▶ f0000200.jpg  1024  recovered.1/f0000200.jpg"}},
        {{"out", "  ✓ f0000200.jpg                 1.0 KB  fedcba9876543210"}},
        {{"out", "▶ f0000300_2.jpg  1024  recovered/f0000300.jpg"}},
        {{"out", "  ✗ f0000300_2.jpg               1.0 KB    读回失败: 读写出错"}},
        {{"out", "清单: /d/export-manifest_1.json"}},
        {{"exit", 1}},
    });
    const auto a = e.run(steps, {});
    ASSERT_TRUE(a.ok()) << a.error();
    // A file counts as renamed when its written name differs from the last part of its rel path.
    // f0000200.jpg matches its own, and f0000300_2.jpg differs but failed, so neither is listed.
    EXPECT_EQ((*a)["renamed"], json::array({{{"name", "f0000100_1.jpg"}, {"rel", "recovered.1/f0000100.jpg"}}}));
}

// A refusal before the first file names its class, so that a card refused is not shown as a place refused.
TEST(ExportRun, ARefusalCarriesItsClassAndReason) {
    Export e;
    const std::string twins = "有 2 块盘都和这次扫描的那张卡一模一样：/dev/sdb、/dev/sdc。";
    const json steps = json::array({
        {{"out", "=== salvor export ==="}},
        {{"out", "{\"ok\": false, \"kind\": \"card\", \"code\": 3, \"error\": \"" + twins + "\\n没法确定\"}"}},
        {{"err", "✗ " + twins}},
        {{"exit", 3}},
    });
    const auto a = e.run(steps, {});
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ((*a)["kind"], "card");
    // The message is taken from the JSON line and not from stderr: only the JSON holds the second
    // line, whose escaped \n becomes a real line break.
    EXPECT_EQ((*a)["message"], twins + "\n没法确定");
    EXPECT_EQ((*a)["code"], 3);
    // The list is present and empty even when nothing was copied, so a reader need not test for
    // the key.
    EXPECT_EQ((*a)["copied"], json::array());
}

TEST(ExportRun, CleanedViewErrorsBeforeCopyingAndAMissingManifest) {
    Export e;
    auto a = e.run(json::array({{{"out", "=== salvor export ==="}}, {{"err", "✗ 不是原来那张卡"}}, {{"exit", 3}}}), {});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((*a)["code"], 3);
    // The engine stopped before any file or manifest line, so there is no folder to name as the
    // place the files went to.
    EXPECT_EQ((*a)["actual_dest"], "");
    EXPECT_EQ((*a)["stderr"], "✗ 不是原来那张卡");
    fake::Scenario check(e.dir, json::object());
    // The path inside the warning is not a manifest that was written, so actual_dest falls back to
    // the requested destination instead of /x.
    a = e.run(json::array({{{"out", "⚠ 导出清单没写成（磁盘满）：/x/export-manifest.json"}}, {{"exit", 0}}}), {}, "/dest");
    EXPECT_EQ((*a)["actual_dest"], "/dest") << "the files are in the destination all the same";
}

TEST(ExportRun, TheRecoverysOwnTime) {
    Export e;
    const auto a = e.run(json::array({{{"out", "总数    : 1 个文件，合计 1 B"}}, {{"sleep_ms", 400}}, {{"exit", 0}}}), {"a"});
    ASSERT_TRUE(a.ok()) << a.error();
    // The scripted 400 ms sleep gives the lower bound; the upper one is wide so that a slow
    // machine still passes.
    EXPECT_GE((*a)["elapsed_ms"].get<int64_t>(), 400);
    EXPECT_LT((*a)["elapsed_ms"].get<int64_t>(), 30000);
}

TEST(ExportRun, AChattyErrorStreamDoesNotHang) {
    Export e;
    auto f = std::async(std::launch::async, [&] {
        // 70 KiB is more than the 64 KiB a Linux pipe holds by default, and it comes before any
        // stdout line. Unless stderr is drained during the run, the engine blocks there and never
        // prints the total.
        return e.run(json::array({{{"flood_err", 70 * 1024}}, {{"out", "总数    : 1 个文件，合计 1 B"}}}), {"a"});
    });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto a = f.get();
    ASSERT_TRUE(a.ok()) << a.error();
    // The error stream is kept whole, not cut to what one pipe buffer can hold.
    EXPECT_EQ((*a)["stderr"].get<std::string>().size(), 70u * 1024);
}

TEST(ExportRun, ListFileAndArgv) {
    Export e;
    // An empty script makes an engine that prints nothing, which is enough here because only its
    // arguments and its list file are looked at.
    fake::Scenario s(e.dir, json{{"export", json::array()}});
    std::string dest = (e.dir / "out").string();
    ASSERT_TRUE(shell::run_export(fake::engine, "/s", dest, {"recovered.1/a b.jpg", "x"}, e.record, e.registry, nullptr).ok());
    const json rec = s.start_record();
    const auto argv = rec["argv"].get<std::vector<std::string>>();
    // One argument fewer than in the check, whose last one is --dry-run.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[4].substr(0, 1), "@");
    EXPECT_EQ(fs::path(argv[4]).filename().string().rfind("lumivor-export-", 0), 0u);
    EXPECT_EQ(rec["list"], "recovered.1/a b.jpg\nx");
    EXPECT_EQ(rec["list_mode"], "0600");
    EXPECT_EQ(rec["list_dir_mode"], "0700");
    // The list file lasts only as long as the run; the fake engine recorded its content and modes
    // while it was there.
    EXPECT_FALSE(fs::exists(argv[4].substr(1)));
    EXPECT_EQ(shell::run_export(fake::engine, "/s", dest, {" a"}, e.record, e.registry, nullptr).error(),
              "文件名没法交给引擎（含换行、以 # 开头或首尾有空白）： a");
    EXPECT_EQ(shell::run_export("/nonexistent/salvor", "/s", dest, {}, e.record, e.registry, nullptr).error(),
              "启动导出失败：找不到这个文件或文件夹 (os error 2)");
}

TEST(ExportRun, OneExportAtATimeAndTheQuitPath) {
    Export e;
    const fs::path dest = e.dir / "out";
    fs::create_directories(dest);
    // "IMG" is what "IMG 001.jpg" would become if the name were cut at its blank. This file must
    // survive the cleanup that removes the partial one.
    testsupport::write_file(dest / "IMG", "the user's own file");
    testsupport::write_file(dest / ".lumivor-part-IMG 001.jpg", "half");
    // The engine prints the file's start line, then starts a child and sleeps far longer than the
    // test waits, so only a stop can end the run in time.
    fake::Scenario s(e.dir, json{{"export", json::array({{{"out", "▶ IMG 001.jpg  2048  recovered.1/IMG 001.jpg"}},
                                                        {{"children", 1}, {"sleep_ms", 60000}},
                                                        {{"sleep_ms", 60000}}})}});
    // run_export returns only when the engine has ended, so it runs on another thread while this
    // one inspects and stops it.
    auto f = std::async(std::launch::async, [&] {
        return shell::run_export(fake::engine, "/s", dest.string(), {}, e.record, e.registry, nullptr);
    });
    // The child is started after the ▶ line in the script, so once it exists that line has been
    // printed.
    ASSERT_TRUE(fake::has_descendant(s));
    {
        // The running export updates the record from its own thread, so it is read under the
        // mutex. The block ends before the same record is handed to run_export and stop_export,
        // because a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(e.record.mutex);
        EXPECT_EQ(e.record.run.current_file, "IMG 001.jpg");
        EXPECT_EQ(e.record.run.dest_dir, dest.string()) << "known from the start";
        EXPECT_NE(e.record.run.pid, 0);
    }
    // The same record is passed again, and since it already holds a run the second export is
    // refused without disturbing the first.
    EXPECT_EQ(shell::run_export(fake::engine, "/s", dest.string(), {}, e.record, e.registry, nullptr).error(),
              "正在恢复文件，请等这一次结束后再试。");
    shell::stop_export(e.record);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ((*f.get())["code"], 1) << "a tree kill reports 1";
    // The engine's child has to be gone as well, not only the process that run_export started.
    EXPECT_TRUE(fake::all_gone(s));
    EXPECT_FALSE(fs::exists(dest / ".lumivor-part-IMG 001.jpg")) << "the partly written file goes";
    EXPECT_EQ(testsupport::read_file(dest / "IMG"), "the user's own file");
}

TEST(PartialFile, OnlyTheTemporaryFileOfTheCurrentName) {
    testsupport::TempDir dir;
    const std::string d = dir.path().string();
    struct Case {
        const char* label;
        std::string name;
        std::function<void()> make;
        std::string left;  // the entry that must (not) be there afterwards
        bool gone;
    };
    // The prefix ".lumivor-part-" is 14 bytes long and a file name may hold 255 on common Linux
    // file systems, so a name of 250 is cut to 255 - 14 = 241 before the prefix goes on. Only a
    // regular file under the prefixed name is removed; folders, links and the finished file stay.
    const std::vector<Case> cases = {
        {"the temporary file goes", "a.jpg", [&] { testsupport::write_file(dir / ".lumivor-part-a.jpg", "ha"); },
         ".lumivor-part-a.jpg", true},
        {"a verified file under its own name stays", "b.jpg", [&] { testsupport::write_file(dir / "b.jpg", "full"); },
         "b.jpg", false},
        {"a folder stays", "e.jpg", [&] { fs::create_directories(dir / ".lumivor-part-e.jpg"); }, ".lumivor-part-e.jpg",
         false},
        {"a link stays", "f.jpg", [&] { fs::create_symlink(dir / "target", dir / ".lumivor-part-f.jpg"); },
         ".lumivor-part-f.jpg", false},
        {"a name too long for the prefix is cut as the engine cuts it", std::string(250, 'n'),
         [&] { testsupport::write_file(dir / (".lumivor-part-" + std::string(241, 'n')), "ha"); },
         ".lumivor-part-" + std::string(241, 'n'), true},
    };
    testsupport::write_file(dir / "target", "t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.make();
        shell::remove_partial_export_file({d, c.name, 123, nullptr});
        // symlink_status looks at the entry itself, so a link is judged by its own presence and
        // not by that of its target.
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.left)), c.gone);
    }
    EXPECT_TRUE(fs::exists(dir / "target"));
    // Absolute and climbing names never leave the destination; no destination, nothing is looked at.
    testsupport::TempDir other;
    // This is the very file that the name "x" would lead to in the other folder. An absolute name,
    // a "../" name or an empty destination that was followed there would delete it.
    testsupport::write_file(other / ".lumivor-part-x", "x");
    shell::remove_partial_export_file({d, (other / "x").string(), 123, nullptr});
    shell::remove_partial_export_file({d, "../" + other.path().filename().string() + "/x", 123, nullptr});
    shell::remove_partial_export_file({"", (other / "x").string(), 123, nullptr});
    EXPECT_TRUE(fs::exists(other / ".lumivor-part-x"));
}

}  // namespace
