#include "platform/sandbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/errortext.h"
#include "platform/process.h"
#include "platform/readerfilter.h"

namespace platform {

namespace {

// setpriv's part: no capability left to have at all (the bounding set emptied first), her user id and
// the run's group for good (real, effective and saved), her groups, nothing to inherit or keep across a
// later program, and no way to gain anything by running one.
std::vector<std::string> to_her_ids(const Confinement& c) {
    std::vector<std::string> cmd = {c.setpriv};
    if (c.ids.uid != 0) {
        std::string groups;
        for (gid_t g : c.ids.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
        cmd.insert(cmd.end(), {"--reuid", std::to_string(c.ids.uid), "--regid", std::to_string(c.ids.gid)});
        if (groups.empty())
            cmd.emplace_back("--clear-groups");
        else
            cmd.insert(cmd.end(), {"--groups", groups});
    }
    cmd.insert(cmd.end(), {"--bounding-set", "-all", "--inh-caps", "-all", "--ambient-caps", "-all", "--no-new-privs", "--"});
    return cmd;
}

// Where anyone's desktop and files lie: homes (a display's cookie, private files), temporary folders (a
// display's socket, a terminal's), mounted media and the users' runtime folders (their sessions' sockets).
constexpr const char* kHiddenPlaces[] = {"/tmp", "/var/tmp", "/home", "/root", "/media", "/mnt", "/srv", "/run/user", "/dev/shm"};

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool lies_in(std::string_view path, std::string_view place) {
    return path == place || (path.starts_with(place) && path.size() > place.size() && path[place.size()] == '/');
}

// The places the confinement covers with an empty one of its own: those of the system that exist (a
// missing one cannot be made in the read-only system, and shows nothing anyway; those under /run and
// /dev lie in the confinement's own), and the home of the user it runs for where none of them holds it.
std::vector<std::string> hidden_places(uid_t uid) {
    std::vector<std::string> places;
    for (const char* place : kHiddenPlaces)
        if (lies_in(place, "/run") || lies_in(place, "/dev") || is_folder(place)) places.emplace_back(place);
    passwd pw {};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return places;
    const std::string home = found->pw_dir;
    const bool covered = std::any_of(places.begin(), places.end(), [&](const std::string& p) { return lies_in(home, p); });
    // Never the whole system, nor where the confinement's own places are.
    if (!covered && home.starts_with('/') && home != "/" && !lies_in(home, "/run") && !lies_in(home, "/dev") &&
        !lies_in(home, "/proc") && is_folder(home))
        places.push_back(home);
    return places;
}

}  // namespace

std::string confined_disk_path(const Confinement& c) { return c.disk_is_block_device ? kConfinedDisk : c.disk; }

int confined_command(const Confinement& c, const std::vector<std::string>& argv, ConfinedCommand& out) {
    if (argv.empty() || !argv[0].starts_with('/')) return EINVAL;
    if (int err = make_reader_filter(out.filter)) return err;
    out.program.reset(::open(argv[0].c_str(), O_PATH | O_CLOEXEC));
    if (!out.program.valid()) return errno;
    const size_t first = size_t(descriptor_number(ConfinedFd::folder));
    out.fds.assign(size_t(descriptor_number(ConfinedFd::first_passed)) - first, -1);
    auto hand = [&](ConfinedFd at, int fd) {
        out.fds[size_t(descriptor_number(at)) - first] = fd;
        return std::to_string(descriptor_number(at));
    };
    out.fds.insert(out.fds.end(), c.passed.begin(), c.passed.end());
    std::vector<std::string>& cmd = out.argv;
    cmd = {
        c.bwrap,
        // Everything read-only and, as every plain bind is, without device nodes: a node anywhere in
        // the system is no way to another disk.
        "--ro-bind", "/", "/",
        "--dev", "/dev",
        "--proc", "/proc",
        // A place of its own for the folders and the home: nothing there is what the program or its disk
        // are found by, and nothing of hers is where a program looks for its settings.
        "--tmpfs", "/run",
    };
    // Before anything is bound: what is bound must stay in view, wherever it lies.
    const std::vector<std::string> hidden = hidden_places(c.ids.uid);
    for (const std::string& place : hidden) cmd.insert(cmd.end(), {"--tmpfs", place});
    cmd.insert(cmd.end(), {
        "--dir", kConfinedHome,
        "--bind-fd", hand(ConfinedFd::folder, c.folder), kConfinedFolder,
        "--bind-fd", hand(ConfinedFd::work_folder, c.work_folder), kConfinedWorkFolder,
        "--ro-bind-fd", hand(ConfinedFd::program, out.program.get()), argv[0],
        // No ioctl but a reader's reaches a device, no file gets a set-id bit: platform/readerfilter.h.
        "--seccomp", hand(ConfinedFd::filter, out.filter.get()),
    });
    // The folders bubblewrap made in an empty place on the way to the program got their mode from the
    // launcher's umask: the program's user must pass them, as anyone passes the system's.
    for (const std::string& place : hidden)
        if (lies_in(argv[0], place))
            for (size_t at = argv[0].find('/', place.size() + 1); at != std::string::npos; at = argv[0].find('/', at + 1))
                cmd.insert(cmd.end(), {"--chmod", "0755", argv[0].substr(0, at)});
    if (!c.disk.empty()) {
        if (c.disk_is_block_device)
            cmd.insert(cmd.end(), {"--dev-bind", c.disk, kConfinedDisk});
        else
            cmd.insert(cmd.end(), {"--ro-bind", c.disk, c.disk});
    }
    // Every namespace of its own but the user's: in a user namespace of its own bwrap would resolve the
    // disk node without root's rights, and the node's folder is root's alone. The working folder is
    // entered where it is mounted, so no path of hers is looked up on the way.
    cmd.insert(cmd.end(), {"--chdir", kConfinedWorkFolder, "--unshare-ipc", "--unshare-pid", "--unshare-net",
                           "--unshare-uts", "--unshare-cgroup-try", "--setenv", "HOME", kConfinedHome, "--cap-drop",
                           "ALL"});
    // Only what setpriv needs to empty the bounding set and take on her ids, and what bubblewrap needs to
    // enter the mounted working folder (hers, 0700 under her umask 077) before it hands over; all go
    // with the change.
    cmd.insert(cmd.end(), {"--cap-add", "CAP_SETPCAP", "--cap-add", "CAP_DAC_READ_SEARCH"});
    if (c.ids.uid != 0) cmd.insert(cmd.end(), {"--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID"});
    cmd.insert(cmd.end(), {"--new-session", "--die-with-parent", "--"});
    for (auto& a : to_her_ids(c)) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return 0;
}

std::optional<std::string> confinement_fault(const Confinement& c) {
    for (const std::string& program : {c.bwrap, c.setpriv}) {
        struct stat st {};
        if (::stat(program.c_str(), &st) != 0) return "找不到 " + program + "：" + lumivor::error_text(errno);
    }
    SpawnRequest req;
    ConfinedCommand command;
    if (int err = confined_command(c, {"/bin/true"}, command)) return "无法生成系统调用过滤：" + lumivor::error_text(err);
    req.argv = std::move(command.argv);
    req.inherit_fds = std::move(command.fds);
    req.new_session = true;
    req.own_env_only = true;
    // bubblewrap and setpriv say why they could not set up on their standard error, read back here.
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
