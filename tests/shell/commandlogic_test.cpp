// The window commands' own logic: consent file, path facts, bootstrap keys, relaunch.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "shell/agreement.h"
#include "shell/bootstrap.h"
#include "shell/pathinfo.h"
#include "shell/previewgate.h"
#include "shell/relaunch.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace shell;

namespace {

// The answer comes from looking at the path afterwards, not from ec: a folder that was already
// there counts as made, and a regular file in its place gives false.
bool make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return fs::is_directory(dir, ec);
}

void keep(int) {}

}  // namespace

TEST(Agreement, FileBytesAndReplacement) {
    testsupport::TempDir tmp;
    const fs::path data = tmp / "share" / "Lumivor恢复";
    // Neither "share" nor the folder inside it exists yet, so both levels have to be made before
    // the record can be written.
    AgreementResult r = accept_agreement_in(data, "2026-05-01T09:30:12", make_dirs, keep);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(testsupport::read_file(data / "agreement.json"),
              "{\n  \"accepted\": true,\n  \"accepted_at\": \"2026-05-01T09:30:12\",\n  \"version\": 4\n}");
    // The same record in compact form; the file holds it indented by two spaces, with no newline
    // at its end.
    EXPECT_EQ(r.record.dump(), R"({"accepted":true,"accepted_at":"2026-05-01T09:30:12","version":4})");
    EXPECT_TRUE(agreement_accepted_in(data));
    ASSERT_TRUE(accept_agreement_in(data, "2026-05-02T00:00:00", make_dirs, keep).ok);
    EXPECT_NE(testsupport::read_file(data / "agreement.json").find("2026-05-02T00:00:00"), std::string::npos);

    // A file where the data folder should be; a planted link where the record goes.
    testsupport::write_file(tmp / "taken", "x");
    // make_dirs finds a regular file at this path and returns false, which must come out as the
    // folder error and not as a failed write.
    AgreementResult blocked = accept_agreement_in(tmp / "taken", "t", make_dirs, keep);
    EXPECT_FALSE(blocked.ok);
    EXPECT_TRUE(blocked.error.starts_with("无法创建数据目录：")) << blocked.error;
    fs::create_directories(tmp / "planted");
    // The link's target does not exist. A write that followed the link would create it, so its
    // absence at the end shows that nothing was written through the link.
    fs::create_symlink(tmp / "victim", tmp / "planted" / "agreement.json");
    AgreementResult linked = accept_agreement_in(tmp / "planted", "t", make_dirs, keep);
    EXPECT_TRUE(linked.error.starts_with("记录同意状态失败：")) << linked.error;
    EXPECT_FALSE(fs::exists(tmp / "victim"));
}

TEST(Agreement, VersionTable) {
    // Accepted means the boolean true together with the integer 4. The number 4.0 and the string
    // "4" are refused for their type, 3 and 5 for their value, and text that is not a JSON object
    // is refused without an exception.
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {R"({"accepted": true, "version": 4})", true},
        {R"({"accepted": true, "accepted_at": "x", "version": 4})", true},
        {R"({"accepted": true, "version": 3})", false},
        {R"({"accepted": true, "version": 5})", false},
        {R"({"accepted": true, "version": 4.0})", false},
        {R"({"accepted": true, "version": "4"})", false},
        {R"({"accepted": true, "version": -4})", false},
        {R"({"accepted": "true", "version": 4})", false},
        {R"({"accepted": false, "version": 4})", false},
        {R"({"version": 4})", false},
        {R"([{"accepted": true, "version": 4}])", false},
        {"", false},
        {"{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(agreement_text_accepted(c.text), c.accepted) << c.text;
    testsupport::TempDir tmp;
    // An empty folder has no record, which reads as not accepted.
    EXPECT_FALSE(agreement_accepted_in(tmp.path()));
}

TEST(PathFacts, PathCheckAndFreeSpace) {
    testsupport::TempDir tmp;
    testsupport::write_file(tmp / "f", "x");
    EXPECT_TRUE(path_check(tmp.path().string()).is_dir);
    EXPECT_TRUE(path_check((tmp / "f").string()).exists);
    EXPECT_FALSE(path_check((tmp / "f").string()).is_dir);
    EXPECT_FALSE(path_check((tmp / "missing").string()).exists);
    EXPECT_FALSE(path_check("").exists);

    auto here = free_space_of(tmp.path().string());
    ASSERT_TRUE(here);
    EXPECT_GT(here->total, 0u);
    EXPECT_LE(here->free, here->total);
    // Two missing levels are walked up to the folder that exists.
    auto deep = free_space_of((tmp / "a" / "b").string());
    ASSERT_TRUE(deep);
    // Totals are compared because free space can change between two calls while other programs
    // write.
    EXPECT_EQ(deep->total, here->total);
    EXPECT_TRUE(free_space_of((tmp / "f").string()));
    EXPECT_FALSE(free_space_of(""));
    // No part of this relative path exists, so the walk upwards ends without a folder; the
    // absolute path below ends at "/", which is there.
    EXPECT_FALSE(free_space_of("no-such-relative/also-missing"));
    EXPECT_EQ(free_space_of("/no-such-top-folder-of-lumivor/x")->total, free_space_of("/")->total);
}

TEST(Bootstrap, TwentyOneSortedKeys) {
    testsupport::TempDir tmp;
    // An empty file is enough for core_ok: it tells that a file is at the path, not that the
    // program works.
    testsupport::write_file(tmp / "salvor", "");
    BootstrapFacts f;
    f.core_exe = (tmp / "salvor").string();
    f.photorec = tmp.path().string();  // a folder is no program
    f.install_dir = "/opt/lumivor";
    const auto j = bootstrap_object(f);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Comparing whole lists fixes the names, their number and their order, so a key added to
    // bootstrap_object has to be added here too.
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
    EXPECT_TRUE(j["dev_session"].is_null());
    EXPECT_EQ(j["app"]["name"], "Lumivor·恢复");
    EXPECT_EQ(j["app"].size(), 8u);
    // Without an install folder the destination stays empty; joining the parts anyway would give a
    // folder directly under "/".
    f.install_dir.clear();
    EXPECT_EQ(bootstrap_object(f)["default_dest"], "");
    // Two calls with the same facts must agree, so nothing that changes from call to call, such as
    // a time, may enter the object.
    EXPECT_EQ(bootstrap_object(f), bootstrap_object(f));
}

TEST(Relaunch, ArgumentsPassUnchanged) {
    EXPECT_EQ(relaunch_argv("/opt/l/lumivor-recovery", {}),
              (std::vector<std::string>{"/usr/bin/pkexec", "/opt/l/lumivor-recovery"}));
    // Each argument stays one element with no quoting added: no shell takes the list apart, so
    // added quotes or backslashes would reach the program as part of its arguments.
    EXPECT_EQ(relaunch_argv("/p", {"a", "b c", "x\"y", "trail\\"}),
              (std::vector<std::string>{"/usr/bin/pkexec", "/p", "a", "b c", "x\"y", "trail\\"}));
    EXPECT_EQ(relaunch_failure_text(126), "没有拿到管理员权限（code=126）");
    EXPECT_EQ(relaunch_failure_text(127), "没有拿到管理员权限（code=127）");
}

TEST(Relaunch, EndingBeforeTheProgramRunsIsAFailure) {
    // Stand-ins for pkexec: one that is dismissed, one that is not allowed, and none at all.
    testsupport::TempDir tmp;
    for (int code : {126, 127}) {
        const fs::path fake = tmp / ("pkexec" + std::to_string(code));
        // The script exits at once without running the program it was given, so the exit code is
        // all that relaunch_elevated has to go by.
        testsupport::write_file(fake, "#!/bin/sh\nexit " + std::to_string(code) + "\n");
        fs::permissions(fake, fs::perms(0755));
        RelaunchOutcome r = relaunch_elevated({"--x"}, fake.string());
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.error, relaunch_failure_text(code));
    }
    // A launcher that cannot be started is reported as 127, the code a shell gives for a command
    // it does not find.
    EXPECT_EQ(relaunch_elevated({}, (tmp / "none").string()).error, relaunch_failure_text(127));
}

TEST(Relaunch, RunningTheProgramIsSuccess) {
    // A stand-in that becomes the program, as pkexec does once the user is let in: this test program
    // running only the stand-in below, which stays up for a moment like a starting window.
    testsupport::TempDir tmp;
    const fs::path fake = tmp / "pkexec";
    // exec puts the program in the script's own process, so the process being watched goes on as
    // the program. The quotes around $@ keep each argument whole.
    testsupport::write_file(fake, "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(fake, fs::perms(0755));
    RelaunchOutcome r = relaunch_elevated(
        {"--gtest_also_run_disabled_tests", "--gtest_filter=Relaunch.DISABLED_ElevatedCopy"}, fake.string());
    EXPECT_TRUE(r.started) << r.error;
}

// The DISABLED_ prefix keeps this out of ordinary runs; only the flags passed above start it. The
// second of sleep keeps the new process alive while the relaunch is being judged.
TEST(Relaunch, DISABLED_ElevatedCopy) { ::sleep(1); }

namespace {
// The answer type the gate is used with here; fail puts a message in the same field that a normal
// answer uses.
struct Text {
    std::string value;
    static Text fail(std::string t) { return {std::move(t)}; }
};
}  // namespace

TEST(PreviewGate, OneRunPerSessionAndTheAnswerShared) {
    OncePerKey<Text> gate;
    std::atomic<int> running{0}, overlaps{0}, runs{0};
    auto work = [&] {
        // fetch_add returns the count from before this call, so a value above 0 means another run
        // is inside work at the same moment.
        if (running.fetch_add(1) > 0) overlaps++;
        runs++;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        running.fetch_sub(1);
        return Text{"report-" + std::to_string(runs.load())};
    };
    std::vector<std::string> answers(3);
    std::vector<std::thread> threads;
    // The callers start about 20 ms apart and the work takes 200 ms, so the second and third are
    // meant to arrive while the first is still running and to share its answer.
    for (int i = 0; i < 3; ++i) {
        // i is copied because the loop goes on changing it. Each thread writes only its own
        // element, and the vector is read after all have been joined.
        threads.emplace_back([&, i] { answers[i] = gate.run("/s/1", work).value; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(answers, (std::vector<std::string>(3, "report-1")));
    // Once it has ended, the next call runs again; a failed run answers its waiters too.
    EXPECT_EQ(gate.run("/s/1", work).value, "report-2");
    // The exception reaches the caller whose work threw it. That work does not count in runs, so
    // the next run is the third, and its answer also shows that the key is not left blocked.
    EXPECT_THROW(gate.run("/s/2", []() -> Text { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(gate.run("/s/2", work).value, "report-3");
}
