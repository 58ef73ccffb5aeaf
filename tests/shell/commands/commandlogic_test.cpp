// The window commands' own logic: path facts, bootstrap keys, relaunch.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "shell/base/pathinfo.h"
#include "shell/commands/bootstrap.h"
#include "shell/commands/relaunch.h"
#include "shell/runner/enginehelper.h"
#include "shell/runner/previewgate.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace shell;

namespace {


}  // namespace

// A file that isn't a folder still exists, so the two flags are checked separately. An empty path
// counts as missing rather than as the current folder.
TEST(PathFacts, PathCheckAndFreeSpace) {
    testsupport::TempDir tmp;
    testsupport::write_file(tmp / "f", "x");
    EXPECT_TRUE(path_check(tmp.path().string()).is_dir);
    EXPECT_TRUE(path_check((tmp / "f").string()).exists);
    EXPECT_FALSE(path_check((tmp / "f").string()).is_dir);
    EXPECT_FALSE(path_check((tmp / "missing").string()).exists);
    EXPECT_FALSE(path_check("").exists);

    // The result is tested before it is dereferenced because free_space_of gives an empty result
    // when no folder can be measured.
    auto here = free_space_of(tmp.path().string());
    ASSERT_TRUE(here);
    EXPECT_GT(here->total, 0u);
    EXPECT_LE(here->free, here->total);
    // Two missing levels are walked up to the folder that exists.
    auto deep = free_space_of((tmp / "a" / "b").string());
    // Only the totals are compared, since free space can change between two calls while the size
    // of the file system stays put.
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->total, here->total);
    // A path that names a file is answered too. An empty path, or a relative one with no part that
    // exists, gives no result instead of falling back to the working folder.
    EXPECT_TRUE(free_space_of((tmp / "f").string()));
    EXPECT_FALSE(free_space_of(""));
    EXPECT_FALSE(free_space_of("no-such-relative/also-missing"));
    // Here the walk up ends at the root, which exists, so an absolute path with a missing top
    // folder reports the root's total.
    EXPECT_EQ(free_space_of("/no-such-top-folder-of-lumivor/x")->total, free_space_of("/")->total);
}

TEST(Bootstrap, TwentyOneSortedKeys) {
    testsupport::TempDir tmp;
    // An empty file is enough for core_ok to be true below, so the check looks at the path and not
    // at what the program contains.
    testsupport::write_file(tmp / "salvor", "");
    BootstrapFacts f;
    f.core_exe = (tmp / "salvor").string();
    f.photorec = tmp.path().string();  // a folder is no program
    f.install_dir = "/opt/lumivor";
    const auto j = bootstrap_object(f);
    // The keys are collected in iteration order and compared as a list, so an added, dropped or
    // renamed key fails the test as surely as a wrong order.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "agreement_accepted", "agreement_version", "app", "config_source", "core_exe", "core_ok",
                        "default_dest", "demo", "demo_empty", "demo_uac", "desktop", "dev_build", "dev_dest",
                        "dev_screen", "dev_session", "dev_stage", "elevated", "install_dir", "photorec",
                        "photorec_ok", "version"}));
    EXPECT_EQ(j["core_ok"], true);
    EXPECT_EQ(j["photorec_ok"], false);
    EXPECT_EQ(j["default_dest"], "/opt/lumivor/找回的文件");
    EXPECT_EQ(j["agreement_version"], 4);
    EXPECT_EQ(j["version"], "0.8.7");
    // An unset session is sent as null with its key still present, which is why dev_session also
    // appears in the key list above.
    EXPECT_TRUE(j["dev_session"].is_null());
    EXPECT_EQ(j["app"]["name"], "Lumivor·恢复");
    EXPECT_EQ(j["app"].size(), 8u);
    // With no install folder there is nothing to put the default folder under, so default_dest
    // becomes empty rather than a path starting at the root.
    f.install_dir.clear();
    EXPECT_EQ(bootstrap_object(f)["default_dest"], "");
    EXPECT_EQ(bootstrap_object(f), bootstrap_object(f));
}

// Stand-ins for pkexec on PATH, one per way an attempt ends: what the page is told (first line, then
// the reason), whether the attempt counts, and the log line with pkexec's own message.
TEST(Relaunch, EachEndingOfPkexecIsToldApartAndLogged) {
    struct Case {
        const char* what;
        std::string script;  // the stand-in's body
        RelaunchEnd end;
        int code;
        std::string first_line, words, log;
    };
    // Each failure's first line is this prefix plus the code and a closing bracket, so code 126
    // gives the prefix followed by "126）".
    const std::string denied = "没有拿到管理员权限（code=";
    // Exit code 127 alone does not settle the ending: three rows share it and differ only in what
    // the script prints to standard error. The 126 rows end as dismissed with or without a
    // message.
    const std::vector<Case> cases = {
        {"ends at once", "exit 0", RelaunchEnd::ended_at_once, 0, denied + "0）", "读卡助手没有启动",
         "pkexec code=0 结果=立即结束"},
        {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
         RelaunchEnd::dismissed, 126, denied + "126）", "授权窗口被关闭",
         "pkexec code=126 结果=授权窗口被关闭 消息=Error executing command as another user: Request dismissed"},
        {"not authorised",
         "printf 'Error executing command as another user: Not authorized\\n\\nThis incident has been reported.\\n' >&2; "
         "exit 127",
         RelaunchEnd::not_authorized, 127, denied + "127）", "不允许这个账户",
         "pkexec code=127 结果=未获授权 消息=Error executing command as another user: Not authorized  This incident "
         "has been reported."},
        {"no authority",
         "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or directory' "
         ">&2; exit 127",
         RelaunchEnd::no_authority, 127, denied + "127）", "授权服务（polkit）没有响应",
         "pkexec code=127 结果=授权服务不可用 消息=Error getting authority: Error initializing authority: Could not "
         "connect: No such file or directory"},
        {"no agent", "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
         RelaunchEnd::no_agent, 127, denied + "127）", "没有能询问管理员密码的授权窗口",
         "pkexec code=127 结果=没有授权代理 消息=Error executing command as another user: No authentication agent found."},
        {"slow answer", "sleep 1; exit 126", RelaunchEnd::dismissed, 126, denied + "126）", "重新授权",
         "pkexec code=126 结果=授权窗口被关闭"},
        {"helper ends before it is ready", "echo 'cannot start' >&2; exec /bin/false \"$@\"", RelaunchEnd::ended_early,
         1, denied + "1）", "还没准备好就结束了", "pkexec code=1 结果=助手启动前结束 消息=cannot start"},
        // The helper's word comes on the socket that is its standard input.
        {"helper that is ready", "printf 'ready\\000'; exec sleep 3",
         RelaunchEnd::helper_up, 0, "", "", "pkexec code=0 结果=助手已启动"},
    };
    testsupport::TempDir tmp;
    // Copied into a string before the loop, because setenv may invalidate the pointer that getenv
    // returned.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row's index, found by pointer distance, names its folder, so c must stay a reference
        // into cases. Row 0 uses folder "0", and no row sees another's script.
        const fs::path dir = tmp / std::to_string(&c - cases.data());
        fs::create_directories(dir);
        testsupport::write_file(dir / "pkexec", "#!/bin/sh\n" + c.script + "\n");
        // The execute bit is needed for the script to be run as a program. The old PATH stays
        // behind the new folder so that the script can still find sleep.
        fs::permissions(dir / "pkexec", fs::perms(0755));
        ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
        const auto t0 = std::chrono::steady_clock::now();
        const RelaunchOutcome r = start_engine_helper("/bin/true");
        // Drops the helper a ready row has left behind, so the next row starts without one. The
        // time measured includes this step.
        set_engine_helper(nullptr);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.code, c.code);
        // The message is logged on one line: in the "not authorised" row the two newlines after
        // "Not authorized" become two spaces, and the final newline is gone.
        EXPECT_EQ(relaunch_log_line(r), c.log);
        const std::string text = relaunch_failure_text(r);
        // When the text has no newline, find returns npos and substr takes it all, so the ready
        // row's empty first line means the whole text is empty. Its empty words match anything.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
        // The helper's word counts at once, not when the helper ends.
        if (c.end == RelaunchEnd::helper_up) {
            // The ready script sleeps 3 seconds after its word, so waiting for it to exit would go
            // past this limit.
            EXPECT_LT(took, std::chrono::seconds(2));
        }
    }
    ::setenv("PATH", (tmp.path().string() + "/none").c_str(), 1);
    // PATH now holds a single folder that doesn't exist, so no pkexec can be found. It is restored
    // before the checks.
    const RelaunchOutcome none = start_engine_helper("/bin/true");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(none.end, RelaunchEnd::no_pkexec);
    EXPECT_EQ(relaunch_failure_text(none).substr(0, relaunch_failure_text(none).find('\n')), denied + "127）");
}

// The helper and her mask, which pkexec would not pass on, and nothing else of hers.
TEST(Relaunch, PkexecIsGivenTheHelperAndHerMask) {
    testsupport::TempDir tmp;
    const fs::path args = tmp / "args";
    // Writes every argument followed by a bar, which makes the number of arguments and their
    // borders visible. Each run overwrites the file, so the second mask isn't read together with
    // the first.
    testsupport::write_file(tmp / "pkexec",
                            "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '" + args.string() + "'\n");
    fs::permissions(tmp / "pkexec", fs::perms(0755));
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (tmp.path().string() + ":" + path).c_str(), 1);
    // The mask is expected as four octal digits with leading zeros: 002 becomes "0002".
    const std::pair<mode_t, const char*> masks[] = {{077, "0077"}, {002, "0002"}};
    for (const auto& [mask, named] : masks) {
        // The mask belongs to the whole process, so it is changed just around the call and put
        // back before anything else creates files.
        const mode_t was = ::umask(mask);
        start_engine_helper("/opt/l/lumivor-engine-helper");
        ::umask(was);
        // Equality, not a search, is what shows that no further argument is passed.
        EXPECT_EQ(testsupport::read_file(args), std::string("/opt/l/lumivor-engine-helper|--umask|") + named + "|");
    }
    ::setenv("PATH", path.c_str(), 1);
}

namespace {
// The gate's result type in this test. A failure's message goes into the same field as an answer.
struct Text {
    std::string value;
    static Text fail(std::string t) { return {std::move(t)}; }
};
}  // namespace

TEST(PreviewGate, OneRunPerSessionAndTheAnswerShared) {
    OncePerKey<Text> gate;
    // Atomic because work may run on any of the calling threads.
    std::atomic<int> running{0}, overlaps{0}, runs{0};
    auto work = [&] {
        // fetch_add returns the count before the increment, so anything above zero means another
        // run is still inside.
        if (running.fetch_add(1) > 0) overlaps++;
        runs++;
        // Callers start about 20 ms apart, so all three arrive while the first run is still
        // sleeping and should share its result.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        running.fetch_sub(1);
        return Text{"report-" + std::to_string(runs.load())};
    };
    // Sized beforehand, so each thread writes its own element and the vector never reallocates
    // under them.
    std::vector<std::string> answers(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value because the loop changes i while the threads run.
        threads.emplace_back([&, i] { answers[i] = gate.run("/s/1", work).value; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Joining comes before the checks, since answers is not otherwise synchronised.
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(answers, (std::vector<std::string>(3, "report-1")));
    // Once it has ended, the next call runs again; a failed run answers its waiters too.
    EXPECT_EQ(gate.run("/s/1", work).value, "report-2");
    // The exception reaches the caller, and this body doesn't touch runs.
    EXPECT_THROW(gate.run("/s/2", []() -> Text { throw std::runtime_error("boom"); }), std::runtime_error);
    // A key whose run threw can be used again. The count goes from 2 to 3, hence "report-3".
    EXPECT_EQ(gate.run("/s/2", work).value, "report-3");
}
