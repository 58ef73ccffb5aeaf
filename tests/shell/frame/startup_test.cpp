// Development arguments, the flags line and the boot line; the fatal hook's log entry and its last step.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "shell/frame/applog.h"
#include "shell/frame/fatal.h"
#include "shell/frame/folders.h"
#include "shell/frame/startup.h"
#include "shell/runner/scanlock.h"
#include "tests/shell/fake.h"
#include "tests/support.h"

TEST(DevFlags, WhatCounts) {
    struct Case {
        const char* arg;
        bool dev;
    } cases[] = {{"--dev-x", true},       {"--dev-", true},        {"--demo-", true},  {"--demo-uac", true},
                 {"--autopilot", true},   {"--demo", false},       {"--autopilot=1", false},
                 {"--Dev-x", false},      {"-dev-x", false},       {"--automation", false}};
    // The --dev- and --demo- prefixes count even with nothing after them, while --autopilot must
    // match exactly. Case and the number of dashes matter.
    for (const auto& c : cases) EXPECT_EQ(shell::is_dev_flag(c.arg), c.dev) << c.arg;
    // The program's own path is never tested.
    EXPECT_EQ(shell::collect_dev_flags({"--dev-prog", "--dev-x", "foo", "--autopilot"}),
              (std::vector<std::string>{"--dev-x", "--autopilot"}));
}

TEST(DevFlags, Line) {
    EXPECT_EQ(shell::dev_flags_line({"--dev-x", "--autopilot"}),
              "[flags] 正式构建忽略开发参数：[\"--dev-x\", \"--autopilot\"]");
    EXPECT_EQ(shell::dev_flags_line({"--dev-\"a\\b\n\x01"}),
              "[flags] 正式构建忽略开发参数：[\"--dev-\\\"a\\\\b\\n\\u{1}\"]");
}

TEST(BootLine, Values) {
    // An empty path and an empty list each get a fixed word, so no field of the line is left
    // blank; several names are joined with a slash.
    EXPECT_EQ(shell::boot_line(false, "", {}), "v0.8.7 管理员=false 配置=(内置默认) 安全软件=无");
    EXPECT_EQ(shell::boot_line(true, "/etc/x/config.json", {"Avast", "火绒安全"}),
              "v0.8.7 管理员=true 配置=/etc/x/config.json 安全软件=Avast/火绒安全");
}

// The report runs beside the window's start; once waited for, its two lines are in the log in their order,
// and the lock it reported is gone.
TEST(BootReport, BootLineThenTheScanLeftBehind) {
    testsupport::TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    const std::string data = shell::app_data_dir().string();
    // The lock is written before anything is logged, so the data folder is made here first.
    std::filesystem::create_directories(data);
    // Process id 0 is never a running engine.
    shell::write_scan_lock(data, 0, "\\\\.\\PhysicalDrive3", "/media/x/run", std::nullopt);
    {
        shell::BootReport report("/etc/x/config.json");
        report.wait();
        // Waiting twice must be harmless: a second report would add lines and fail the match
        // below.
        report.wait();
        std::string text;
        for (const auto& e : std::filesystem::directory_iterator(shell::logs_dir()))
            text += testsupport::read_file(e.path());
        // The whole text has to match, so any extra entry fails too. The missing session passed as
        // nullopt shows up as (未建立).
        const std::regex lines(
            "\\S+ \\[boot\\] v0\\.8\\.7 管理员=(true|false) 配置=/etc/x/config\\.json 安全软件=\\S+\n"
            "\\S+ \\[scan\\] 上次扫描非正常结束：pid=0 盘=\\S+ 根=/media/x/run 会话=\\(未建立\\)\n");
        EXPECT_TRUE(std::regex_match(text, lines)) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(shell::scan_lock_path(data)));
}

TEST(FatalHook, LogsMessageAndProjectPlace) {
    testsupport::TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    int line = 0;
    try {
        // Must stay directly above the call: the expected place is the line after this one.
        line = __LINE__ + 1;
        shell::fatal_error("坏了 x");
    } catch (const shell::FatalError& e) {
        EXPECT_STREQ(e.what(), "坏了 x");
    }
    shell::panic_hook("(非字符串 panic)", "", 0);
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(shell::logs_dir())) text += testsupport::read_file(e.path());
    EXPECT_NE(text.find("[panic] 坏了 x @ tests/shell/frame/startup_test.cpp:" + std::to_string(line) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[panic] (非字符串 panic) @ "), std::string::npos);
    // A path outside the project stays whole, while leading ../ steps are dropped.
    EXPECT_EQ(shell::project_relative("/elsewhere/shell/x.cpp"), "/elsewhere/shell/x.cpp");
    EXPECT_EQ(shell::project_relative("../../shell/x.cpp"), "shell/x.cpp");
}

// An exception nothing catches ends the program, but not before every engine is told to stop: the scan
// engine, which outlives the program, still finds its cancel file and ends.
TEST(FatalHook, AnUncaughtExceptionStopsTheScanFirst) {
    testsupport::TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // The configuration points the shell at the fake engine, and both variables are set before the
    // death test so that its child process inherits them.
    testsupport::write_file(tmp / "config.json", nlohmann::json{{"core_exe", fake::engine}}.dump());
    ::setenv("LUMIVOR_CONFIG", (tmp / "config.json").c_str(), 1);
    fake::Scenario scenario(tmp, nlohmann::json::array({{{"announce", true}}, {{"wait_cancel", 20000}}}));
    // The block runs in a child process. It waits for the engine's first record, so there is a
    // running scan to stop, and throws on a separate thread, where nothing can catch the exception
    // and std::terminate follows. If the scan fails to start, exit code 3 also counts as a death,
    // and the cancel check below is what fails then.
    EXPECT_DEATH(
        {
            auto started = shell::start_shell({"lumivor-invoke"});
            shell::ScanRequest request;
            request.device = "/dev/loop9";
            request.sessions_root = (tmp / "work").string();
            request.target = "/t";
            if (!started.state->scans.start(started.state->scans.begin_start(), request).ok()) std::_Exit(3);
            while (scenario.records().empty()) fake::sleep_ms(20);
            std::thread([] { throw std::runtime_error("坏了"); }).join();
        },
        "");
    bool canceled = false;
    // The parent reads the records the engine leaves in the shared folder, every 20 ms for up to
    // about 5 seconds.
    for (int waited = 0; waited < 5000 && !canceled; waited += 20) {
        for (const auto& r : scenario.records()) canceled |= r.contains("cancel");
        fake::sleep_ms(20);
    }
    EXPECT_TRUE(canceled) << "the scan engine was never told to stop";
    // This wait and the one above come to about 10 seconds, below the 20000 given to wait_cancel,
    // so the engine must have ended because of the cancel.
    EXPECT_TRUE(fake::all_gone(scenario, 5000));
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(shell::logs_dir())) log += testsupport::read_file(e.path());
    EXPECT_NE(log.find("[panic] 坏了 @ "), std::string::npos) << log;
}
