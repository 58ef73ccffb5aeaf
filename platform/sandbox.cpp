#include "platform/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errortext.h"
#include "platform/process.h"

namespace platform {

std::vector<std::string> confined_command(const Confinement& c, const std::vector<std::string>& argv) {
    std::vector<std::string> cmd = {
        c.bwrap,
        // Everything read-only and, as every plain bind is, without device nodes: a node anywhere in
        // the system is no way to another disk.
        "--ro-bind", "/", "/",
        "--dev", "/dev",
        "--proc", "/proc",
        // A place of its own for the folder: nothing there is what the program or its disk are found by.
        "--tmpfs", "/run",
        "--bind-fd", "3", c.folder_inside,
    };
    if (!c.disk.empty()) {
        cmd.insert(cmd.end(), {c.disk_is_block_device ? "--dev-bind" : "--ro-bind", c.disk, c.disk});
    }
    // Every namespace of its own but the user's: in a user namespace of its own bwrap resolves the bound
    // folder's path without root's rights, and her folders on the way (0700 under her umask 077) would
    // keep it out. Without one, what is taken from the program is still every capability.
    cmd.insert(cmd.end(), {"--chdir", c.workdir_inside.empty() ? c.folder_inside : c.workdir_inside,
                           "--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try",
                           "--cap-drop", "ALL", "--new-session", "--die-with-parent", "--"});
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

std::optional<std::string> confinement_fault(const Confinement& c, int folder_fd) {
    struct stat st {};
    if (::stat(c.bwrap.c_str(), &st) != 0) return "找不到 " + c.bwrap + "：" + lumivor::error_text(errno);
    SpawnRequest req;
    req.argv = confined_command(c, {"/bin/true"});
    req.inherit_fd = folder_fd;
    req.new_session = true;
    req.own_env_only = true;
    // bubblewrap says why it could not set up on its standard error, which is read back here.
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::string(lumivor::error_text(errno));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
    req.stdio[2] = err_w.get();
    HelperOutcome out = run_helper(req, 4096, 10000);
    err_w.reset();
    if (out.spawn_error) return "启动 " + c.bwrap + " 失败：" + lumivor::error_text(out.spawn_error);
    if (out.exited && out.exit_code == 0) return std::nullopt;
    std::string said;
    char buf[512];
    ssize_t n = 0;
    while (said.size() < 2048 && (n = ::read(err_r.get(), buf, sizeof buf)) > 0) said.append(buf, size_t(n));
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    if (out.timed_out) return c.bwrap + " 没有在时限内结束";
    if (said.empty()) return c.bwrap + " 以 " + std::to_string(out.exit_code) + " 退出";
    return said;
}

}  // namespace platform
