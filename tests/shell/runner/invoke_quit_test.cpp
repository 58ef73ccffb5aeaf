// Ending lumivor-invoke while a scan of the fake engine runs, as a user or the desktop ends the program:
// the quit command or a signal (a logout). Whatever ends it, the scan engine is stopped first and the
// program says {"exit":0}; a signal asks nobody anything.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "tests/shell/fake.h"
#include "tests/shell/invoker.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// lumivor-invoke with a scan of the fake engine under way, whose steps after the announcement are
// `scan_steps`.
struct Scanning : fake::Desk {
    std::unique_ptr<fake::Scenario> scenario;
    std::unique_ptr<testsupport::Invoker> shell;
    long engine_pid = 0;

    explicit Scanning(const json& scan_steps) {
        json scan = json::array({{{"announce", true}}});
        for (const auto& step : scan_steps) scan.push_back(step);
        scenario = std::make_unique<fake::Scenario>(dir, json{{"list", json::array({{{"out", list().dump()}}})}, {"scan", scan}});
        shell = std::make_unique<testsupport::Invoker>(LUMIVOR_INVOKE, env());
        const json plan = shell->call("plan_target", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", t + "/d"}});
        EXPECT_EQ(plan["ok"], true) << plan.dump();
        const json started = shell->call("start_scan", {{"device", "\\\\.\\PhysicalDrive1"}, {"targetPath", plan["value"]["target"]}});
        EXPECT_EQ(started["ok"], true) << started.dump();
        for (int waited = 0; waited < 5000 && engine_pid == 0; waited += 20) {
            for (const auto& r : scenario->records())
                if (r.contains("argv") && r["argv"][0] == "scan") engine_pid = r["pid"].get<long>();
            fake::sleep_ms(20);
        }
        EXPECT_NE(engine_pid, 0) << "no scan engine";
    }

    // What the scan engine recorded after its start: "cancel <content>" and "end".
    std::vector<std::string> engine_story() const {
        std::vector<std::string> story;
        for (const auto& r : scenario->records()) {
            if (r.contains("cancel")) story.push_back("cancel " + r["cancel"].get<std::string>());
            if (r.value("end", 0L) == engine_pid) story.push_back("end");
        }
        return story;
    }
};

}  // namespace

TEST(QuitE2E, EachSignalEndsTheShellInOrderWithoutAQuestion) {
    struct Case {
        int sig;
        bool asking;  // the close question is open, waiting for an answer that never comes
    };
    for (const Case c : {Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGINT, false}, Case{SIGTERM, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.asking ? " while asking" : ""));
        Scanning sc(json::array({{{"wait_cancel", 60000}}}));
        if (c.asking) {
            sc.shell->send({{"close", true}});
            for (int waited = 0; waited < 5000 && sc.shell->lines_with("question").empty(); waited += 20)
                fake::sleep_ms(20);
            ASSERT_EQ(sc.shell->lines_with("question").size(), 1u);
        }
        ASSERT_EQ(::kill(sc.shell->pid(), c.sig), 0);
        const auto status = sc.shell->wait_exit(15000);
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(sc.shell->lines_with("question").size(), c.asking ? 1u : 0u) << "the signal asked nothing";
        EXPECT_EQ(sc.shell->lines_with("exit"), (std::vector<json>{{{"exit", 0}}}));
        EXPECT_EQ(sc.engine_story(), (std::vector<std::string>{"cancel 1", "end"})) << "the scan stopped by itself";
    }
}

TEST(QuitE2E, QuitWaitsForTheScanOffTheWindowThread) {
    // The engine takes 2 s to write its reports after the stop.
    Scanning sc(json::array({{{"wait_cancel", 60000}, {"obey", false}}, {{"sleep_ms", 2000}}}));
    const auto t0 = std::chrono::steady_clock::now();
    sc.shell->send({{"id", 100}, {"cmd", "quit"}});
    // The window thread is back at once; the wait for the engine goes on behind it.
    const json answer = sc.shell->answer(100, 5000);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    const auto status = sc.shell->wait_exit(15000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900)) << "the shell waited for the engine";
    EXPECT_EQ(sc.engine_story(), (std::vector<std::string>{"cancel 1", "end"})) << "not ended by force";
    EXPECT_EQ(sc.shell->lines_with("exit"), (std::vector<json>{{{"exit", 0}}}));
}

// A quit while the problem log waits for its device list ends that engine too: a slow list must not
// outlive the program.
TEST(QuitE2E, QuitEndsTheProblemLogsDeviceList) {
    fake::Desk desk;
    fake::Scenario scenario(desk.dir, json{{"list", json::array({{{"sleep_ms", 60000}}})}});
    fs::create_directories(desk.t + "/home");
    testsupport::Invoker shell(LUMIVOR_INVOKE, desk.env());
    shell.send({{"id", 1}, {"cmd", "export_problem_log"}});
    long list_pid = 0;
    for (int waited = 0; waited < 10000 && list_pid == 0; waited += 20) {
        for (const auto& r : scenario.records())
            if (r.contains("argv") && r["argv"][0] == "list") list_pid = r["pid"].get<long>();
        fake::sleep_ms(20);
    }
    ASSERT_NE(list_pid, 0) << "no device list";
    shell.send({{"id", 2}, {"cmd", "quit"}});
    const auto status = shell.wait_exit(15000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    bool gone = false;
    for (int waited = 0; waited < 5000 && !gone; waited += 50) {
        gone = ::kill(static_cast<pid_t>(list_pid), 0) != 0;
        fake::sleep_ms(50);
    }
    EXPECT_TRUE(gone) << "the device list outlived the program";
}
