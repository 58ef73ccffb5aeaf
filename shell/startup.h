#pragma once
// What both front doors of the shell (the window and lumivor-invoke) do before their main loop: the
// process's own robustness, the fatal hook, the configuration, the ignored development arguments, the
// boot line and the application state.
#include <memory>
#include <string>
#include <vector>

#include "shell/appstate.h"

namespace shell {

inline constexpr const char* kProductName = "Lumivor·恢复";
inline constexpr const char* kVersion = "0.8.7";

// Ignores SIGPIPE and reopens a closed standard input, output or error on /dev/null, before anything
// writes: a line written into a closed pipe must not end the program.
void harden_process();

bool is_dev_flag(const std::string& arg);

// The development arguments among args[1..], in order (args[0], the program, is never tested).
std::vector<std::string> collect_dev_flags(const std::vector<std::string>& args);

// "[flags] 正式构建忽略开发参数：[\"--dev-x\", \"--autopilot\"]"
std::string dev_flags_line(const std::vector<std::string>& flags);

// "v0.8.7 管理员=... 配置=... 安全软件=..."
std::string boot_line(bool elevated, const std::string& config_source, const std::vector<std::string>& security);

// Start-up up to the main loop: fatal hook, configuration, development arguments (reported on standard
// error and ignored), security software and elevation in the boot line, then the application state.
std::unique_ptr<AppState> start_shell(const std::vector<std::string>& args);

}  // namespace shell
