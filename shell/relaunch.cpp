#include "shell/relaunch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "shell/jsontext.h"

extern char** environ;

namespace shell {
namespace {

// argv[0] of a running process, as /proc shows it to anyone.
std::string first_argument(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmd.substr(0, cmd.find('\0'));
}

}  // namespace

std::vector<std::string> relaunch_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kPkexec, program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string relaunch_failure_text(int code) { return "没有拿到管理员权限（code=" + std::to_string(code) + "）"; }

RelaunchOutcome relaunch_elevated(const std::vector<std::string>& own_args, const std::string& pkexec) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) return {false, "找不到自身路径: " + os_error_text(errno)};
    const std::string program(self, static_cast<size_t>(n));

    std::vector<std::string> argv = relaunch_argv(program, own_args);
    argv[0] = pkexec;
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Its own session without a terminal, so pkexec asks through the desktop's agent and never on a
    // terminal; the elevated copy's output must not mix into ours (lumivor-invoke speaks on stdout).
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, pkexec.c_str(), &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return {false, relaunch_failure_text(127)};

    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return {false, relaunch_failure_text(code)};
        }
        if (r < 0 && errno != EINTR) return {false, relaunch_failure_text(127)};
        // pkexec runs the program in its own process once the user has been let in.
        if (first_argument(pid) == program) return {true, {}};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace shell
