// A scan as the shell follows it, against the fake engine: command lines, the announcement and the scan
// lock, the tail, "scan-done", generations, stops (polite, forced, during the start), overlapping runs,
// the watchers and the low-space rule.
#include "shell/runner/scanjob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "shell/runner/quit.h"
#include "shell/runner/scanlock.h"
#include "tests/shell/fake.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test drives a real ScanControl through this fixture, with the fake engine as its process
// and a Sink recording the events and log lines it sends. Members are destroyed in reverse order,
// so dir, declared first, goes last, after the control and the registry that still work with paths
// inside it.
struct Harness {
    testsupport::TempDir dir;
    // The scan's threads may outlive the harness by a moment: what they reach is shared with them.
    std::shared_ptr<fake::Sink> shared_sink = std::make_shared<fake::Sink>();
    // A reference to the shared object, for shorter test code. It must stay declared after
    // shared_sink, since members are initialised in declaration order and this one dereferences
    // that pointer.
    fake::Sink& sink = *shared_sink;
    std::shared_ptr<std::optional<uint64_t>> shared_free = std::make_shared<std::optional<uint64_t>>();
    std::shared_ptr<shell::EngineRegistry> registry = std::make_shared<shell::EngineRegistry>();
    std::unique_ptr<shell::ScanControl> control;
    std::string root = (dir / "work").string();
    std::optional<uint64_t>& free = *shared_free;  // the staging volume's free bytes, when a test sets it

    // The callbacks capture copies of the shared pointers and not this, so a late call from a scan
    // thread still finds a live object. free_bytes reads the optional anew on each call, so a test
    // sets h.free before it starts the scan; left empty, it reports no free-space figure at all.
    explicit Harness(shell::ScanTimings timings = {}, std::string photorec = "") {
        shell::ScanSettings s;
        s.engine = fake::engine;
        s.photorec = std::move(photorec);
        s.data_dir = (dir / "data").string();
        s.emit = [k = shared_sink](const std::string& n, const json& p) { k->emit(n, p); };
        s.log = [k = shared_sink](const std::string& c, const std::string& m) { k->write_log(c, m); };
        s.free_bytes = [f = shared_free](const std::string&) { return *f; };
        s.timings = timings;
        control = std::make_unique<shell::ScanControl>(s, registry);
    }
    // Sets either resume_session or sessions_root, never both, which is how a request tells a
    // resume from a new scan. The ticket is taken and used in one expression, so a test that needs
    // something to happen between begin_start and start must call the control itself.
    lumivor::Result<std::optional<std::string>> start(std::optional<std::string> resume = std::nullopt,
                                                    std::optional<std::string> target = std::string("/t")) {
        shell::ScanRequest r;
        r.device = "/dev/loop9";
        if (resume)
            r.resume_session = resume;
        else
            r.sessions_root = root;
        r.target = target;
        return control->start(control->begin_start(), r);
    }
    std::string lock_text() { return testsupport::read_file(shell::scan_lock_path((dir / "data").string())); }
    // Runs before any member is destroyed, so the engine is stopped while its folder still exists.
    // Tests that call stop_all themselves get it a second time here, so it has to bear being
    // repeated.
    ~Harness() {
        shell::ExportRecord none;
        shell::stop_all(*control, none, *registry, 2000);
    }
};

// Reads the command line the fake engine recorded for itself, so the tests compare what the
// process really received and not what the shell meant to send.
std::vector<std::string> argv_of(const fake::Scenario& s) {
    return s.start_record()["argv"].get<std::vector<std::string>>();
}

TEST(ScanStart, CommandLines) {
    struct Case {
        // Shown through SCOPED_TRACE, so a failure inside the loop names its case.
        const char* label;
        bool resume;
        std::optional<std::string> target;
        std::string photorec;
        std::vector<std::string> tail;  // after the cancel file
    };
    // The blank target mixes ASCII spaces with U+3000, the ideographic space, and must lead to no
    // --target at all. A target with some text in it is passed on untouched, so " /t " keeps both
    // its blanks.
    const std::vector<Case> cases = {
        {"new scan", false, std::string("/t"), "", {"--target", "/t"}},
        {"blank target", false, std::string(" \u3000 "), "", {}},
        {"target with blanks kept", false, std::string(" /t "), "/usr/bin/photorec",
         {"--target", " /t ", "--photorec", "/usr/bin/photorec"}},
        {"resume", true, std::nullopt, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h({}, c.photorec);
        fake::Scenario s(h.dir, json::array());
        const std::string session = (h.dir / "old").string();
        fs::create_directories(session);
        ASSERT_TRUE(h.start(c.resume ? std::optional(session) : std::nullopt, c.target).ok());
        ASSERT_TRUE(h.sink.wait_for("scan-done"));
        const auto argv = argv_of(s);
        const std::string run_root = c.resume ? session : h.root;
        std::vector<std::string> want{"scan", "--device", "/dev/loop9"};
        if (c.resume)
            want.insert(want.end(), {"--resume-session", session});
        else
            want.insert(want.end(), {"--sessions-root", h.root});
        // Index 7 is read next, so the vector must hold at least eight entries: scan, --device,
        // its value, the session or root flag, its value, --live-preview, --cancel-file and the
        // path.
        ASSERT_GE(argv.size(), 8u);
        // The cancel file's name is not known beforehand, so it is copied from the actual
        // arguments to let the whole vector be compared. The two checks after the comparison then
        // test that path by itself.
        want.insert(want.end(), {"--live-preview", "--cancel-file", argv[7]});
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(argv, want);
        // The cancel file lies in the session folder for a resume and in the sessions root for a
        // new scan, whose session folder does not exist yet when the command line is built.
        EXPECT_EQ(fs::path(argv[7]).parent_path().string(), run_root);
        // rfind with start position 0 can match only at the beginning, so a result of 0 means the
        // name starts with ".cancel-".
        EXPECT_EQ(fs::path(argv[7]).filename().string().rfind(".cancel-", 0), 0u);
    }
}

TEST(ScanStart, MissingEngineAndMissingRoot) {
    Harness h;
    // Copies the harness settings and changes only the engine path, so the data folder, and with
    // it the lock path checked below, is the same one the harness uses.
    shell::ScanSettings s = h.control->settings();
    s.engine = "/nonexistent/salvor";
    shell::ScanControl broken(s, h.registry);
    shell::ScanRequest r;
    r.device = "/dev/loop9";
    r.sessions_root = h.root;
    const auto a = broken.start(broken.begin_start(), r);
    EXPECT_EQ(a.error(), "启动扫描失败（/nonexistent/salvor）：找不到这个文件或文件夹 (os error 2)");
    // A failed spawn must leave neither a lock file nor a current job behind, or the shell would
    // go on acting as if a scan were running.
    EXPECT_FALSE(fs::exists(shell::scan_lock_path(s.data_dir)));
    EXPECT_FALSE(broken.current());
    // The engine is still missing here, yet the error is about the request: a request with neither
    // a root nor a session is turned down before the spawn failure could be reported.
    shell::ScanRequest none;
    EXPECT_EQ(broken.start(broken.begin_start(), none).error(), "内部错误：既没有 sessions_root 也没有续扫会话");
}

TEST(ScanOutput, AnnouncementLockTailAndDone) {
    Harness h;
    // The early steps mix a stderr line with the byte 0xff, which is not valid in UTF-8, so the
    // reader must get past output that is not text and still deliver the lines that follow.
    json steps = json::array({{{"err", "abc"}}, {{"out_hex", "ff0a"}}, {{"announce", true}}, {{"sleep_ms", 300}}});
    for (int i = 0; i < 400; ++i) steps.push_back({{"out", "line " + std::to_string(i)}});
    steps.push_back({{"exit", 3}});
    fake::Scenario s(h.dir, steps);
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    const json done = h.sink.named("scan-done").at(0);
    const std::string session = h.root + "/S1";
    EXPECT_EQ(done["session"], session);
    EXPECT_EQ(done["exit_code"], 3);
    EXPECT_EQ(done["canceled"], false);
    EXPECT_EQ(done["low_space"], false);
    EXPECT_EQ(done["stage"], h.root);
    const auto tail = testsupport::lines_of(done["tail"].get<std::string>());
    ASSERT_EQ(tail.size(), 301u);
    EXPECT_EQ(tail.front(), "line 99");
    EXPECT_EQ(tail.back(), "line 399");
    EXPECT_FALSE(fs::exists(shell::scan_lock_path((h.dir / "data").string()))) << "removed after the exit";
    EXPECT_TRUE(h.sink.logged("[scan] 引擎退出 code=Some(3) 已取消=false 空间不足=false"));
}

TEST(ScanOutput, LockNamesTheSessionAndEarlyExitHasNoSession) {
    Harness h;
    // The engine stays up for 1.5 seconds after announcing its session, because the lock file is
    // removed at its exit and could not be read afterwards.
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"sleep_ms", 1500}}}));
    ASSERT_TRUE(h.start().ok());
    const json started = s.wait_start_record();
    ASSERT_TRUE(started.is_object()) << "the engine never started";
    // The expected lock text has one value to a line: the engine's pid, the device, the sessions
    // root and the session folder, each ended by a newline.
    const std::string locked = std::to_string(started["pid"].get<long>()) + "\n/dev/loop9\n" + h.root + "\n" + h.root + "/S1\n";
    // The lock names the session once the engine has announced it.
    for (int i = 0; i < 500 && h.lock_text() != locked; ++i) fake::sleep_ms(20);
    EXPECT_EQ(h.lock_text(), locked);
    ASSERT_TRUE(h.sink.wait_for("scan-done"));

    // This second engine fails before it announces anything. A new scan then has no session to
    // name, so the field is null, and its stderr line reaches the tail with a "[stderr] " prefix.
    Harness h2;
    fake::Scenario s2(h2.dir, json::array({{{"err", "错误: 打不开设备"}}, {{"exit", 1}}}));
    ASSERT_TRUE(h2.start().ok());
    ASSERT_TRUE(h2.sink.wait_for("scan-done"));
    const json done = h2.sink.named("scan-done").at(0);
    EXPECT_TRUE(done["session"].is_null());
    EXPECT_EQ(done["tail"], "[stderr] 错误: 打不开设备");
}

TEST(ScanOutput, RefusedResumeStillNamesItsSession) {
    Harness h;
    const std::string session = (h.dir / "old").string();
    fs::create_directories(session);
    // There is no announce step, so the session in scan-done can only come from the request. That
    // differs from a new scan that fails early, which reports null.
    fake::Scenario s(h.dir, json::array({{{"err", "续扫失败: 断点文件坏了"}}, {{"exit", 7}}}));
    ASSERT_TRUE(h.start(session).ok());
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    EXPECT_EQ(h.sink.named("scan-done").at(0)["session"], session);
}

TEST(ScanStop, CancelFileStopsTheEngine) {
    Harness h;
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"wait_cancel", 20000}}}));
    ASSERT_TRUE(h.start().ok());
    fake::sleep_ms(300);
    // The job is fetched before the cancel and held through the shared pointer, since its pid and
    // cancel file path are needed after the scan has ended.
    const auto job = h.control->current();
    ASSERT_TRUE(job);
    h.control->cancel();
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    const json done = h.sink.named("scan-done").at(0);
    EXPECT_EQ(done["canceled"], true);
    EXPECT_EQ(done["exit_code"], 0);
    bool saw = false;
    // The fake engine records the text it found in the cancel file. "1" marks a stop asked for by
    // the user; the low-space watchdog writes "2" instead.
    for (const auto& r : s.records())
        if (r.contains("cancel")) saw = r["cancel"] == "1";
    EXPECT_TRUE(saw);
    EXPECT_FALSE(fs::exists(job->cancel_file)) << "removed after the exit";
    EXPECT_TRUE(h.sink.logged("[scan] 请求停止扫描 引擎pid=" + std::to_string(job->pid)));
    EXPECT_FALSE(h.sink.logged("强制结束"));
}

TEST(ScanStop, ATreeThatIgnoresTheStopIsEndedWhole) {
    shell::ScanTimings t;
    // The grace is cut to one second. The engine and its children would otherwise sleep for a
    // minute, so a scan-done within the 8 seconds allowed below can only come from the forced end.
    t.stop_grace_ms = 1000;
    Harness h(t);
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"children", 2}, {"sleep_ms", 60000}},
                                         {{"wait_cancel", 60000}, {"obey", false}}, {{"sleep_ms", 60000}}}));
    ASSERT_TRUE(h.start().ok());
    // Waits until the engine has a child process before cancelling; otherwise the kill might meet
    // a lone process and prove nothing about the whole tree.
    ASSERT_TRUE(fake::has_descendant(s));
    h.control->cancel();
    ASSERT_TRUE(h.sink.wait_for("scan-done", 1, 8000));
    EXPECT_EQ(h.sink.named("scan-done").at(0)["exit_code"], 1) << "a tree kill reports 1";
    EXPECT_TRUE(h.sink.logged("停止扫描收尾超时，强制结束引擎 pid="));
    EXPECT_TRUE(fake::all_gone(s));
}

TEST(ScanStop, AMissingCancelFileIsWrittenAgain) {
    Harness h;
    // The engine looks for the cancel file only after 800 ms, while the test deletes it right
    // after the cancel at about 200 ms. The first copy is therefore gone before the engine could
    // notice it, and only a rewritten one can stop it.
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"sleep_ms", 800}}, {{"wait_cancel", 20000}}}));
    ASSERT_TRUE(h.start().ok());
    fake::sleep_ms(200);
    const auto job = h.control->current();
    h.control->cancel();
    fs::remove(job->cancel_file);
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    EXPECT_EQ(h.sink.named("scan-done").at(0)["exit_code"], 0) << "the engine saw the rewritten file";
}

TEST(ScanGenerations, AStaleScanDoneIsNotSent) {
    shell::ScanTimings t;
    t.start_wait_ms = 200;  // the new start does not wait for the old engine here
    Harness h(t);
    json old_steps = json::array({{{"announce", true}}, {{"wait_cancel", 20000}, {"obey", false}},
                                  {{"sleep_ms", 1500}}, {{"out", "old late line"}}, {{"exit", 0}}});
    fake::Scenario s(h.dir, old_steps, "old");
    ASSERT_TRUE(h.start().ok());
    fake::sleep_ms(300);
    // The page cancels and starts again before the old engine has ended.
    h.control->cancel();
    // Taking a ticket is enough to open a new generation, even though no engine is started with
    // it; abandon later gives the ticket back. The old engine needs about 1.5 seconds after the
    // stop to end, which the 2.5 second sleep covers.
    const uint64_t ticket = h.control->begin_start();
    fake::sleep_ms(2500);  // the old engine ends meanwhile
    h.control->abandon(ticket);
    EXPECT_TRUE(h.sink.named("scan-done").empty()) << "the old engine's end belongs to an earlier generation";
}

TEST(ScanGenerations, AnOldScansRecordsNeverReachThePage) {
    shell::ScanTimings t;
    // With both watchers polling every 50 ms, the 600 ms the old engine lives on after its late
    // records spans about twelve rounds. If those records stay unsent, it is because of the
    // generation and not because nobody looked.
    t.progress_period_ms = 50;
    t.live_period_ms = 50;
    Harness h(t);
    const std::string p = "engine/progress.jsonl", l = "engine/live.jsonl";
    // The old engine goes on writing records after its stop: its last words must not land on the new scan.
    fake::Scenario s(h.dir, json::array({{{"announce", true}},
                                         {{"append", p}, {"text", "{\"files_found\":1}\n"}},
                                         {{"append", l}, {"text", "{\"name\":\"early\"}\n"}},
                                         {{"wait_cancel", 20000}, {"obey", false}},
                                         {{"sleep_ms", 300}},
                                         {{"append", p}, {"text", "{\"files_found\":99}\n"}},
                                         {{"append", l}, {"text", "{\"name\":\"late\"}\n"}},
                                         {{"sleep_ms", 600}}}));
    ASSERT_TRUE(h.start().ok());
    // Both early records must have arrived before the generation changes; otherwise they would be
    // held back too and the exact comparisons below would fail.
    ASSERT_TRUE(h.sink.wait_for("scan-live"));
    ASSERT_TRUE(h.sink.wait_for("scan-progress"));
    const uint64_t ticket = h.control->begin_start();  // start_scan stops the old job: a new generation
    fake::sleep_ms(1500);                              // the old engine has written its late records and ended
    h.control->abandon(ticket);
    // Comparing the whole list proves that 99 never arrived. The expected value goes through
    // progress_payload because the page gets a reshaped record, not the raw line from the file.
    EXPECT_EQ(h.sink.named("scan-progress"), (std::vector<json>{shell::progress_payload({{"files_found", 1}})}));
    EXPECT_EQ(h.sink.named("scan-live"), (std::vector<json>{{{"name", "early"}}}));
    EXPECT_TRUE(h.sink.named("scan-done").empty());
}

TEST(ScanGenerations, AStoppedScanWithoutANewStartStillReportsItsEnd) {
    Harness h;
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"wait_cancel", 20000}}}));
    ASSERT_TRUE(h.start().ok());
    fake::sleep_ms(200);
    // cancel on its own keeps the generation, so the end is still sent. Only a following
    // begin_start, as in AStaleScanDoneIsNotSent, makes it stale.
    h.control->cancel();
    EXPECT_TRUE(h.sink.wait_for("scan-done"));
}

TEST(ScanOverlap, AResumeWaitsForTheStoppingEngine) {
    Harness h;
    const std::string session = h.root + "/S1";
    // Both engines run this same script. The first sees the stop and needs another 1.5 seconds;
    // the second gets no stop, lets its 3 second wait run out and ends by itself, which is why
    // only one "cancel" appears in the expected order.
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"wait_cancel", 3000}, {"obey", false}},
                                         {{"sleep_ms", 1500}}, {{"exit", 0}}}));
    ASSERT_TRUE(h.start().ok());
    fake::sleep_ms(300);
    // resume_scan: the old job is stopped, and the new engine only starts once it has gone.
    const uint64_t ticket = h.control->begin_start();
    shell::ScanRequest r;
    r.device = "/dev/loop9";
    r.resume_session = session;
    const auto a = h.control->start(ticket, r);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    fake::sleep_ms(300);
    const auto first = s.start_record(0), second = s.start_record(1);
    ASSERT_FALSE(second.is_null());
    // Both ran in the same session; the first had ended (1.5 s after it saw the stop) before the second
    // existed.
    std::vector<std::string> seen;
    for (const auto& rec : s.records()) {
        // A start record has its pid under "pid", an end record under "end", and a cancel record
        // has neither and gives 0. The records are in the order written, so the list built here
        // shows whether the two engines overlapped.
        const long pid = rec.value("pid", rec.value("end", 0L));
        const std::string who = pid == first["pid"].get<long>() ? "first" : pid == second["pid"].get<long>() ? "second" : "";
        seen.push_back(rec.contains("argv") ? "start " + who : rec.contains("end") ? "end " + who : "cancel");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"start first", "cancel", "end first", "start second", "end second"}));
    EXPECT_EQ(h.sink.named("scan-done").size(), 1u) << "only the resumed scan's end is reported";
}

// A scan that ended because the card went away says so in its end, from the report this run wrote: an
// earlier run's report in a resumed session says nothing of this run.
TEST(ScanDone, CardGoneComesFromThisRunsReport) {
    const std::string gone = R"({"canceled": false, "cut_short": true, "card_gone": true})";
    const std::string stayed = R"({"canceled": false, "cut_short": true, "card_gone": false})";
    struct Case {
        const char* label;
        bool resume;
        std::optional<std::string> earlier;  // the session's report before the run
        std::optional<std::string> written;  // the report the run writes
        int exit;
        bool card_gone;
    };
    // In the last two cases the session already holds a report saying the card was gone, but this
    // run writes none, so card_gone must be false. Merely reading whatever report is in the folder
    // would fail them.
    const std::vector<Case> cases = {
        {"a pull", false, std::nullopt, gone, 1, true},
        {"cut short with the card in", false, std::nullopt, stayed, 1, false},
        {"no report", false, std::nullopt, std::nullopt, 1, false},
        {"a resume pulled", true, stayed, gone, 1, true},
        {"a resume that wrote no report after a pull", true, gone, std::nullopt, 1, false},
        {"a resume refused after a pull", true, gone, std::nullopt, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        const std::string session = c.resume ? (h.dir / "old").string() : h.root + "/S1";
        fs::create_directories(session);
        // Written before the start, so the file is already in place when the run begins and counts
        // as an earlier run's report.
        if (c.earlier) testsupport::write_file(fs::path(session) / "scan-report.json", *c.earlier);
        json steps = json::array({{{"announce", true}}});
        if (c.written) steps.push_back({{"replace", "scan-report.json"}, {"text", *c.written}});
        steps.push_back({{"exit", c.exit}});
        fake::Scenario s(h.dir, steps);
        ASSERT_TRUE(h.start(c.resume ? std::optional(session) : std::nullopt).ok());
        ASSERT_TRUE(h.sink.wait_for("scan-done"));
        const json done = h.sink.named("scan-done").at(0);
        EXPECT_EQ(done["session"], session);
        EXPECT_EQ(done["card_gone"], c.card_gone);
    }
}

TEST(ScanOverlap, AStartGivesUpWhenTheEarlierScanWillNotEnd) {
    shell::ScanTimings t;
    // The start waits only half a second for the old engine, while the grace of one minute keeps
    // the forced end from clearing the way. The second start thus has to give up.
    t.start_wait_ms = 500;
    t.stop_grace_ms = 60000;
    Harness h(t);
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"wait_cancel", 60000}, {"obey", false}},
                                         {{"sleep_ms", 60000}}}));
    ASSERT_TRUE(h.start().ok());
    fake::sleep_ms(200);
    EXPECT_EQ(h.start().error(), "上一次扫描还在收尾，请稍后再试");
    EXPECT_EQ(s.records().size(), 2u) << "one engine start and its cancel sighting, no second engine";
}

TEST(ScanStop, NoCancelFileIsWrittenOnceTheScanHasEnded) {
    Harness h;
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"wait_cancel", 20000}}}));
    ASSERT_TRUE(h.start().ok());
    fake::sleep_ms(200);
    // Keeping the job alive past its end lets the test make the late stop requests below on the
    // very object the exited scan used.
    const auto job = h.control->current();
    ASSERT_TRUE(job);
    h.control->cancel();
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    // A watchdog or a quit that asks again a moment too late, after the exit waiter removed the file.
    shell::request_stop(*job->shared, job->cancel_file, "2");
    // The second route to a late stop. Neither may create the file again, as the exit waiter has
    // already done its removal and nothing would delete it afterwards.
    shell::stop_scan(*job, h.control->settings());
    fake::sleep_ms(400);  // a round of the stop watchdog
    EXPECT_FALSE(fs::exists(job->cancel_file));
}

// The card refused, she picks another and resumes at once: the new run is hers to stop, not the refused
// one's. The refused run's end says why; the stop that the resume's start makes of the job before it
// reaches nothing, and the two runs never share a cancel file.
TEST(ScanStop, AResumeRightAfterARefusedOneRunsUntilSheStopsIt) {
    // Two scenarios with their own names keep the records of the refused and the resumed engine
    // apart, so each can be checked by itself.
    Harness h;
    const std::string session = (h.dir / "old").string();
    fs::create_directories(session);
    const std::string why = "插着的这张卡不是扫描的那张，不能续扫：断点属于 0a1b2c3d（64.0 MB），当前是 0f0f0f0f（48.0 MB）";
    fake::Scenario refused(h.dir, json::array({{{"err", why}}, {{"exit", 6}}}), "refused");
    ASSERT_TRUE(h.start(session).ok());
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    const json done = h.sink.named("scan-done").at(0);
    EXPECT_EQ(done["exit_code"], 6);
    EXPECT_EQ(done["session"], session);
    EXPECT_EQ(done["canceled"], false);
    EXPECT_EQ(done["tail"], "[stderr] " + why);
    const json first = refused.start_record();

    fake::Scenario resumed(h.dir, json::array({{{"announce", true}}, {{"wait_cancel", 60000}}}), "resumed");
    ASSERT_TRUE(h.start(session).ok());
    const json second = resumed.wait_start_record();
    ASSERT_TRUE(second.is_object()) << "the resume never started";
    // Leaves time for a stray stop meant for the refused run to reach the new one. A single record
    // afterwards means the engine has started and seen no cancel file.
    fake::sleep_ms(1500);
    EXPECT_TRUE(resumed.records().size() == 1u && fake::alive(second["pid"].get<long>()))
        << "the resume stopped by itself: " << testsupport::read_file(resumed.record_file);
    EXPECT_FALSE(h.sink.logged("请求停止扫描 引擎pid=" + std::to_string(first["pid"].get<long>())))
        << "a stop was asked of the refused run, which had ended";
    // Returns the argument that follows --cancel-file, and so relies on the flag being in the
    // recorded command line.
    const auto cancel_file = [](const json& start) {
        const auto argv = start["argv"].get<std::vector<std::string>>();
        return *(std::find(argv.begin(), argv.end(), "--cancel-file") + 1);
    };
    EXPECT_NE(cancel_file(first), cancel_file(second));

    h.control->cancel();
    ASSERT_TRUE(h.sink.wait_for("scan-done", 2));
    EXPECT_EQ(h.sink.named("scan-done").at(1)["canceled"], true);
    EXPECT_EQ(resumed.records().at(1), json({{"cancel", "1"}}));
}

TEST(ScanStop, AStopDuringTheStartStopsTheJobRightAfterItsSpawn) {
    Harness h;
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"wait_cancel", 20000}}}));
    // The ticket exists but no job does, so the cancel that follows has nothing to stop yet. It
    // has to be remembered against the ticket and applied once start has spawned the engine.
    const uint64_t ticket = h.control->begin_start();
    h.control->cancel();  // the page's cancel_scan while start_scan re-checks the device
    shell::ScanRequest r;
    r.device = "/dev/loop9";
    r.sessions_root = h.root;
    ASSERT_TRUE(h.control->start(ticket, r).ok());
    // The start itself succeeds, but the job was stopped straight after its spawn and so is no
    // longer the current one. Its end is still reported, as canceled.
    EXPECT_FALSE(h.control->current());
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    EXPECT_EQ(h.sink.named("scan-done").at(0)["canceled"], true);
}

TEST(ScanQuit, NoEngineIsLeftRunningWhateverTheMoment) {
    // The delays place the quit at different points of the engine's life, from right after the
    // spawn to well into the run. The engine ignores the polite stop, so stop_all must end the
    // tree by force after its 500 ms.
    for (int delay : {0, 50, 400}) {
        SCOPED_TRACE(delay);
        shell::ScanTimings t;
        Harness h(t);
        fake::Scenario s(h.dir, json::array({{{"children", 1}, {"sleep_ms", 60000}}, {{"announce", true}},
                                             {{"wait_cancel", 60000}, {"obey", false}}, {{"sleep_ms", 60000}}}));
        ASSERT_TRUE(h.start().ok());
        fake::sleep_ms(delay);
        shell::ExportRecord none;
        shell::stop_all(*h.control, none, *h.registry, 500);
        EXPECT_TRUE(fake::all_gone(s));
        EXPECT_FALSE(h.start().ok()) << "nothing starts once quitting";
    }
}

TEST(ScanQuit, RunsToCompletionAreEndedToo) {
    Harness h;
    fake::Scenario s(h.dir, json::array({{{"children", 1}, {"sleep_ms", 60000}}, {{"sleep_ms", 60000}}}));
    // run_engine_to_end blocks until its process ends, so it runs on another thread while this one
    // quits. Passing the registry is what lets stop_all find a process that no ScanControl knows
    // about.
    auto preview = std::async(std::launch::async, [&] {
        return shell::run_engine_to_end(fake::engine, {"preview", "--dir", "/s"}, -1, h.registry.get());
    });
    // Makes sure the engine has started and is in the registry before the quit; a quit that came
    // first would refuse the spawn and leave nothing to end.
    ASSERT_TRUE(fake::has_descendant(s));
    shell::ExportRecord none;
    shell::stop_all(*h.control, none, *h.registry, 500);
    // The script would sleep for a minute, so a return within two seconds shows that the blocked
    // call was released by the quit.
    ASSERT_EQ(preview.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(fake::all_gone(s));
    EXPECT_EQ(shell::run_engine_to_end(fake::engine, {"list", "--json"}, -1, h.registry.get()).spawn_error, ECANCELED)
        << "nothing starts once quitting";
}

TEST(ScanWatchers, ProgressAndLiveRecords) {
    Harness h;
    const std::string p = "engine/progress.jsonl", l = "engine/live.jsonl";
    // The first append ends in the middle of a record, and the rest comes 600 ms later. The
    // watcher must hold the fragment back until its newline arrives and then read the two pieces
    // as one record.
    fake::Scenario s(
        h.dir,
        json::array({{{"announce", true}},
                     {{"append", p}, {"text", "{\"t_ms\":1200,\"mode\":\"screen\",\"percent\":12.50,\"sector\":1,"
                                              "\"total_sectors\":8,\"files_found\":3}\n{\"t_ms\":1,"}},
                     {{"sleep_ms", 600}},
                     {{"append", p}, {"text", "\"files_found\":4}\n\nnot json\n{\"mode\":5}\n"}},
                     {{"append", l}, {"text", "{\"type\":\"jpg\",\"total\":1}\n{\"type\":\"png\",\"total\":2}\n"}},
                     {{"sleep_ms", 500}},
                     // a resumed engine starts progress.jsonl afresh
                     {{"replace", p}, {"text", "{\"t_ms\":7,\"mode\":\"estimate\",\"phase\":\"启动中\",\"files_found\":0}\n"}},
                     {{"sleep_ms", 600}},
                     {{"append", l}, {"text", "{\"type\":\"last\"}\n"}},
                     {{"exit", 0}}}));
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    const auto progress = h.sink.named("scan-progress");
    // Four payloads: the full record, the one joined from two writes, the one with a numeric mode,
    // and the one from the replaced file. The empty line and "not json" yield nothing and do not
    // stop the watcher.
    ASSERT_EQ(progress.size(), 4u);
    // The payload drops sector and total_sectors, and a phase missing from the record is sent as
    // null.
    EXPECT_EQ(progress[0], (json{{"t_ms", 1200}, {"mode", "screen"}, {"percent", 12.5}, {"files_found", 3}, {"phase", nullptr}}));
    EXPECT_EQ(progress[1]["files_found"], 4);
    // The joined record has no mode at all, and "estimate" is filled in.
    EXPECT_EQ(progress[1]["mode"], "estimate");
    EXPECT_EQ(progress[2]["mode"], "estimate") << "a mode that is no string";
    EXPECT_EQ(progress[3]["phase"], "启动中") << "the replaced file is followed from its start";
    const auto live = h.sink.named("scan-live");
    ASSERT_EQ(live.size(), 3u) << "written just before the exit, still sent before scan-done";
    EXPECT_EQ(live[2]["type"], "last");
    // scan-done comes after the last records
    std::lock_guard<std::mutex> lock(h.sink.mutex);
    // events holds all names in the order sent, so its last entry shows that both watchers had
    // finished before the end was announced.
    EXPECT_EQ(h.sink.events.back().first, "scan-done");
}

TEST(ScanWatchers, AResumedLiveFileSendsOnlyNewRecords) {
    Harness h;
    const std::string session = (h.dir / "old").string();
    fs::create_directories(fs::path(session) / "engine");
    // These two records belong to the earlier run and are there before the start, so the watcher
    // must begin behind them; sending them again would show the page the same files twice.
    testsupport::write_file(fs::path(session) / "engine" / "live.jsonl", "{\"n\":1}\n{\"n\":2}\n");
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"sleep_ms", 500}},
                                         {{"append", "engine/live.jsonl"}, {"text", "{\"n\":3}\n"}}}));
    ASSERT_TRUE(h.start(session).ok());
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    const auto live = h.sink.named("scan-live");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]["n"], 3);
}

TEST(LowSpace, TheRuleOverThreeSeconds) {
    const uint64_t MiB = 1 << 20;
    struct Case {
        const char* label;
        std::vector<std::pair<int64_t, uint64_t>> samples;  // ms, free
        std::optional<uint64_t> card_left;                   // what the scan has still to read
        bool stop;
        uint64_t threshold_mib;
    };
    // The expected thresholds fit one rule: 15 seconds of writing at the measured rate, capped by
    // what is left to read, but at least 512 MiB. From 1800 to 600 MiB in 3 seconds is 400 MiB/s,
    // giving 6000; with 2048 left it is 2048; with 300 left the floor of 512 applies, and 600 MiB
    // free is enough to go on.
    const std::vector<Case> cases = {
        {"below the floor at the first check", {{250, 500 * MiB}}, std::nullopt, true, 512},
        {"a 128 MiB reserve at the start is no rate", {{250, 2000 * MiB}, {500, 1872 * MiB}, {750, 1872 * MiB}}, std::nullopt, false, 512},
        {"400 MiB/s over three seconds", {{0, 1800 * MiB}, {3000, 600 * MiB}}, std::nullopt, true, 6000},
        {"400 MiB/s with 2 GiB of the card still to read", {{0, 1800 * MiB}, {3000, 600 * MiB}}, 2048 * MiB, true, 2048},
        // A fast card writes fast, but never more than it has left.
        {"400 MiB/s with 300 MiB of the card still to read", {{0, 1800 * MiB}, {3000, 600 * MiB}}, 300 * MiB, false, 512},
        {"below the floor with the card nearly read", {{0, 600 * MiB}, {3000, 500 * MiB}}, 10 * MiB, true, 512},
        {"free space that grows", {{0, 600 * MiB}, {3000, 900 * MiB}}, std::nullopt, false, 512},
        {"a slow steady writer", {{0, 1000 * MiB}, {3000, 970 * MiB}}, std::nullopt, false, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shell::LowSpaceMeter meter;
        shell::LowSpaceMeter::Verdict v;
        // The meter keeps the earlier samples, since a rate needs a span of time. Only the verdict
        // of the last sample is checked.
        for (auto [t, f] : c.samples) v = meter.sample(t, f, c.card_left);
        EXPECT_EQ(v.stop, c.stop);
        EXPECT_EQ(v.threshold / MiB, c.threshold_mib);
    }
}

TEST(LowSpace, TheWatchdogStopsTheScanWithTwo) {
    Harness h;
    // 100 MiB is under the 512 MiB floor from the first check, and it must be set before the start
    // because the watchdog reads it through free_bytes.
    h.free = 100ull << 20;
    fake::Scenario s(h.dir, json::array({{{"announce", true}}, {{"wait_cancel", 20000}}}));
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.sink.wait_for("scan-done"));
    const json done = h.sink.named("scan-done").at(0);
    // low_space and canceled stay separate, so the page can tell a stop made for lack of space
    // from one the user asked for.
    EXPECT_EQ(done["low_space"], true);
    EXPECT_EQ(done["canceled"], false);
    bool saw = false;
    for (const auto& r : s.records())
        if (r.contains("cancel")) saw = r["cancel"] == "2";
    EXPECT_TRUE(saw);
    // The free space never changes in this test, so the measured rate is 0 and the threshold stays
    // at its floor.
    EXPECT_TRUE(h.sink.logged("[scan] 暂存卷剩余 100 MB（每秒写入 0 MB，阈值 512 MB），请求停止"));
}

}  // namespace
