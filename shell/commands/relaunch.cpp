#include "shell/commands/relaunch.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/base/jsonutil.h"
#include "platform/fd.h"

extern char** environ;

namespace shell {
namespace {

// Enough for pkexec's complaint and the first lines of a copy that fails; the rest is not read.
constexpr size_t kMessageCap = 4096;

bool has_line(std::string_view text, std::string_view line) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start) == line) return true;
        start = end + 1;
    }
    return false;
}

std::string trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Reads what is there now; false once the writers are gone (or on an error).
bool read_some(int fd, std::string& into) {
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (into.size() < kMessageCap) into.append(buf, std::min(size_t(n), kMessageCap - into.size()));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

struct Pipe {
    platform::Fd read, write;
};

bool make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    p.read = platform::Fd(fds[0]);
    p.write = platform::Fd(fds[1]);
    // The copy's end blocks as an ordinary output does.
    ::fcntl(fds[1], F_SETFL, 0);
    return true;
}

}  // namespace

std::vector<std::string> relaunch_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kPkexec, program};
    for (const auto& a : args)
        if (a != kReportWindowArg) argv.push_back(a);
    argv.emplace_back(kReportWindowArg);
    return argv;
}

RelaunchEnd classify_relaunch(int code, std::string_view message, std::string_view report) {
    if (has_line(report, kWindowUpLine)) return RelaunchEnd::window_up;
    if (has_line(report, kNoDisplayLine)) return RelaunchEnd::no_display;
    if (code == 0) return RelaunchEnd::ended_at_once;
    if (code == 126) return RelaunchEnd::dismissed;
    if (code != 127) return RelaunchEnd::ended_early;
    if (message.find("Error getting authority") != std::string_view::npos) return RelaunchEnd::no_authority;
    if (message.find("No authentication agent") != std::string_view::npos) return RelaunchEnd::no_agent;
    if (message.find("Not authorized") != std::string_view::npos) return RelaunchEnd::not_authorized;
    return RelaunchEnd::refused;
}

std::string relaunch_failure_text(const RelaunchOutcome& r) {
    const std::string code = "（code=" + std::to_string(r.code) + "）";
    const std::string denied = "没有拿到管理员权限" + code + "\n";
    const std::string no_window = "管理员身份的程序没能打开窗口" + code + "\n";
    const std::string as_admin = "请以管理员身份启动本程序，或请有管理员账户的人来操作。";
    switch (r.end) {
        case RelaunchEnd::window_up:
            return {};
        case RelaunchEnd::no_pkexec:
            return denied + "系统里没有可用的授权程序（pkexec），无法请求管理员权限。\n" + as_admin;
        case RelaunchEnd::dismissed:
            return denied + "系统的授权窗口被关闭了，没有完成授权。\n"
                            "可以点“重新授权”再试一次；不知道管理员密码时，请有管理员账户的人来输入。";
        case RelaunchEnd::not_authorized:
            return denied + "系统不允许这个账户获得管理员权限。\n" + as_admin;
        case RelaunchEnd::no_authority:
            return denied + "系统的授权服务（polkit）没有响应，现在无法询问管理员密码。\n" + as_admin;
        case RelaunchEnd::no_agent:
            return denied + "系统没有能询问管理员密码的授权窗口。\n" + as_admin;
        case RelaunchEnd::refused:
            return denied + "系统没有给出管理员权限。\n" + as_admin;
        case RelaunchEnd::ended_at_once:
            return denied + "授权请求结束了，但没有打开管理员身份的窗口。\n" + as_admin;
        case RelaunchEnd::no_display:
            return no_window + "系统没有让管理员身份的程序使用屏幕（通常是因为本程序不在安装位置运行，系统的授权规则不包括它）。\n"
                               "请从应用菜单启动安装好的 Lumivor·恢复，或以管理员身份启动本程序。";
        case RelaunchEnd::ended_early:
            return no_window + "管理员身份的程序还没打开窗口就结束了。\n" + as_admin;
    }
    return denied;
}

std::string relaunch_log_line(const RelaunchOutcome& r) {
    static constexpr const char* kNames[] = {"窗口已打开", "没有pkexec", "授权窗口被关闭", "未获授权", "授权服务不可用",
                                             "没有授权代理", "被拒绝",     "立即结束",       "没有显示", "窗口打开前结束"};
    std::string line = "pkexec code=" + std::to_string(r.code) + " 结果=" + kNames[static_cast<int>(r.end)];
    std::string message = r.message;
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    if (!message.empty()) line += " 消息=" + message;
    return line;
}

RelaunchOutcome relaunch_elevated(const std::vector<std::string>& own_args, const std::string& program) {
    RelaunchOutcome out;
    std::vector<std::string> argv = relaunch_argv(program, own_args);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    Pipe report, errors;
    if (!make_pipe(report) || !make_pipe(errors)) return out;

    // Its own session without a terminal, so pkexec asks through the desktop's agent and never on a
    // terminal.
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, report.write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, errors.write.get(), 2);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, kPkexec, &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    report.write.reset();
    errors.write.reset();
    if (err != 0) {
        out.message = std::string(kPkexec) + ": " + salvor::error_text(err);
        return out;
    }

    std::string said, message;
    bool report_open = true, errors_open = true;
    int status = 0;
    for (;;) {
        pollfd fds[2] = {{report_open ? report.read.get() : -1, POLLIN, 0},
                         {errors_open ? errors.read.get() : -1, POLLIN, 0}};
        ::poll(fds, 2, 100);
        if (report_open) report_open = read_some(report.read.get(), said);
        if (errors_open) errors_open = read_some(errors.read.get(), message);
        if (has_line(said, kWindowUpLine)) {
            // The copy lives on as its own program: nobody here waits for it.
            out.end = RelaunchEnd::window_up;
            out.code = 0;
            out.message = trimmed(message);
            return out;
        }
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            status = 127 << 8;
            break;
        }
    }
    // What is still in the pipes was written before the end.
    if (report_open) read_some(report.read.get(), said);
    if (errors_open) read_some(errors.read.get(), message);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out.message = trimmed(message);
    out.end = classify_relaunch(out.code, out.message, said);
    if (out.end == RelaunchEnd::window_up) out.end = RelaunchEnd::ended_early;  // reported, then ended
    return out;
}

void report_window(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    [[maybe_unused]] ssize_t n = ::write(1, text.data(), text.size());
    // The first window ends once it has read this: later output would go into a pipe nobody reads.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, 1);
    if (line == kWindowUpLine) ::dup2(null, 2);
    ::close(null);
}

}  // namespace shell
