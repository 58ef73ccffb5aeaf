#pragma once
// What both front doors of the shell (the window and lumivor-invoke) do before their main loop: the
// process's own robustness, the fatal hook, the configuration, the ignored development arguments, the
// boot line and the application state.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/frame/appstate.h"

namespace shell {


// Ignores SIGPIPE and reopens a closed standard input, output or error on /dev/null, before anything
// writes: a line written into a closed pipe must not end the program.
void harden_process();

// The shell runs as the user who started it, or as root in root's own session; never as root on behalf
// of someone else (pkexec or sudo started it for a user: PKEXEC_UID or SUDO_UID names one other than
// root), where GTK and her session's settings would run her code as root and what it made in her folders
// would be root's. Then it says so in one line on standard error and gives the exit code to end with
// before anything else starts; otherwise nothing.
std::optional<int> refuse_root_for_another_user();

bool is_dev_flag(const std::string& arg);

// The development arguments among args[1..], in order (args[0], the program, is never tested).
std::vector<std::string> collect_dev_flags(const std::vector<std::string>& args);

// "[flags] 正式构建忽略开发参数：[\"--dev-x\", \"--autopilot\"]"
std::string dev_flags_line(const std::vector<std::string>& flags);

// "v0.8.7 管理员=... 配置=... 安全软件=..."
std::string boot_line(bool elevated, const std::string& config_source, const std::vector<std::string>& security);

// The part of start-up that only writes the log: the security software and the elevation in the boot
// line, then a scan lock left by an earlier run. It runs on a thread of its own, so the window opens
// meanwhile; whatever else logs or takes a command waits for it first, so the log reads as if it had
// run in line.
class BootReport {
public:
    explicit BootReport(std::string config_source);
    BootReport(const BootReport&) = delete;
    BootReport& operator=(const BootReport&) = delete;
    ~BootReport() { wait(); }

    // Returns once the two lines are written; at once from then on. One thread only (the main loop's).
    void wait();

private:
    std::thread thread_;
};

struct StartedShell {
    std::unique_ptr<AppState> state;
    std::unique_ptr<BootReport> boot;
};

// Start-up up to the main loop: fatal hook, configuration, development arguments (reported on standard
// error and ignored), the boot report started, then the application state.
StartedShell start_shell(const std::vector<std::string>& args);

}  // namespace shell
