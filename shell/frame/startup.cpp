/*
 * Carries out the steps of start-up: preparing the process, refusing root on behalf of another
 * user, and building the shell's state. start_shell installs the panic hook, loads the
 * configuration, reports ignored flags, starts the boot report on its own thread and registers the
 * last step once the state exists.
 */
#include "shell/frame/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/decimal.h"
#include "platform/elevation.h"
#include "shell/base/jsontext.h"
#include "shell/base/version.h"
#include "shell/frame/applog.h"
#include "shell/frame/fatal.h"
#include "shell/frame/folders.h"
#include "shell/runner/scanlock.h"
#include "shell/services/security.h"

namespace shell {

void harden_process() {
    ::signal(SIGPIPE, SIG_IGN);
    // open returns the lowest free number, so going upwards a closed 1 is filled by 1 itself and
    // dup2 is not needed. Left closed, 2 could be given to a file opened later, and error lines
    // would be written into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

std::optional<int> refuse_root_for_another_user() {
    if (::geteuid() != 0) return std::nullopt;
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* uid = std::getenv(name);
        if (uid == nullptr || *uid == '\0') continue;
        const auto number = lumivor::parse_digits(uid);
        // A value that is not a number gives an empty optional, which does not equal 0, so it
        // still refuses. SUDO_UID=0 is passed over, 1000 is named as "SUDO_UID=1000", and "abc"
        // gives just "SUDO_UID".
        if (number == 0u) continue;
        // The value is named only when it is a number: the line stays one line whatever it holds.
        std::string who = name;
        if (number) who += "=" + std::to_string(*number);
        const std::string line = "Lumivor·恢复 不能以 root 身份替其他用户运行（" + who +
                                 "）：请用你自己的账户直接打开它，读卡需要的管理员权限会在程序里单独申请。\n";
        (void)!::write(2, line.data(), line.size());
        return 1;
    }
    return std::nullopt;
}

bool is_dev_flag(const std::string& arg) {
    return arg.starts_with("--dev-") || arg.starts_with("--demo-") || arg == "--autopilot";
}

std::vector<std::string> collect_dev_flags(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    // Starts at 1 because args[0] is the program's own name.
    for (size_t i = 1; i < args.size(); ++i) {
        if (is_dev_flag(args[i])) out.push_back(args[i]);
    }
    return out;
}

std::string dev_flags_line(const std::vector<std::string>& flags) {
    std::string line = "[flags] 正式构建忽略开发参数：[";
    for (size_t i = 0; i < flags.size(); ++i) {
        if (i > 0) line += ", ";
        line += debug_quoted(flags[i]);
    }
    return line + "]";
}

std::string boot_line(bool elevated, const std::string& config_source, const std::vector<std::string>& security) {
    std::string names;
    for (const auto& n : security) {
        if (!names.empty()) names += '/';
        names += n;
    }
    // Appended piece by piece: a literal + temporary string trips GCC 12's false restrict overlap at -O3.
    std::string line = "v";
    line += CURRENT_VERSION;
    line += " 管理员=";
    line += elevated ? "true" : "false";
    line += " 配置=";
    line += config_source.empty() ? "(内置默认)" : config_source;
    line += " 安全软件=";
    line += names.empty() ? "无" : names;
    return line;
}

BootReport::BootReport(std::string config_source)
    : thread_([source = std::move(config_source)] {
          // The lambda owns its source string and uses no member of BootReport, so it does not
          // matter that the thread starts while the object is still being constructed.
          app_log("boot", boot_line(platform::is_elevated(), source, detect_security_software()));
          if (auto stale = check_stale_scan_lock(app_data_dir().string()))
              app_log("scan", "上次扫描非正常结束：" + *stale);
      }) {}

void BootReport::wait() {
    // A joined thread is no longer joinable, so a second wait returns at once where a second join
    // would throw.
    if (thread_.joinable()) thread_.join();
}

StartedShell start_shell(const std::vector<std::string>& args) {
    // Comes first so that an exception escaping from load_config or a later step is logged before
    // the process ends.
    install_panic_hook();
    AppConfig config = load_config();
    if (auto flags = collect_dev_flags(args); !flags.empty()) {
        const std::string line = dev_flags_line(flags) + "\n";
        (void)::write(2, line.data(), line.size());
    }
    // Has to come before the next line, which moves config away together with its source.
    auto boot = std::make_unique<BootReport>(config.source);
    auto state = std::make_unique<AppState>(std::move(config));
    // The state lives until the process ends, the failing moment included.
    set_last_step([s = state.get()] { stop_engines_at_once(*s); });
    // Moving the unique_ptr leaves the AppState at the same address, so the raw pointer held by
    // the last step still points to it.
    return {std::move(state), std::move(boot)};
}

}  // namespace shell
