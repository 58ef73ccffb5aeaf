#pragma once
// The problem log a user sends to support: the environment, the disks the engine sees and the
// product's recent crashes, packed with the newest application logs into an archive on the desktop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/runner/enginerun.h"
#include "shell/services/crashlog.h"

namespace shell {

struct ProblemLogInput {
    std::filesystem::path desktop;            // the desktop folder; empty when there is none
    std::filesystem::path logs_dir;           // the application log's folder
    std::string engine;                       // the engine program, asked for its device list
    std::string config_source;                // the configuration file used; empty for the defaults
    std::vector<std::string> security_software;
    CrashSources crash = system_crash_sources();
    int device_timeout_ms = 30000;
    EngineRegistry* engines = nullptr;        // where the device list is started, so that a quit ends it
};

// "?" for 0; from 1 GiB one decimal and "GB", below it whole MiB and "MB" (halves to even).
std::string size_text_for_log(uint64_t bytes);

// The section "设备": one line per disk, or the failure, or "（没有枚举到磁盘）". A disk's line ends with
// the names the user knows it by (设备=/dev/sdb 卷标=… 挂载点=…) when the list gives them.
std::string device_section(const lumivor::Result<nlohmann::json>& devices);

// The section "环境".
std::string environment_section(const ProblemLogInput& in);

// Gathers the three sections and writes the archive: {"path": ...}. The caller logs
// "导出问题日志 → {}" under "log". Errors: "找不到桌面目录", "写文件失败：{}".
lumivor::Result<nlohmann::json> export_problem_log_task(const ProblemLogInput& in);

}  // namespace shell
