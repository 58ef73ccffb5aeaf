#include "shell/openpath.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/jsonutil.h"
#include "platform/fd.h"

namespace shell {
namespace {

std::string failure(const std::string& reason) { return "打不开文件夹（" + reason + "）"; }

// GLib says this in English, and a system without a file manager is an ordinary one here.
constexpr const char* kNoFolderProgram = "打不开文件夹：这台电脑上没有能打开文件夹的程序。";
constexpr const char* kUserSessionFailed = "打不开文件夹：没能在你的桌面上打开它。";
// gio ends as soon as it has handed the folder on, or at once when nothing can take it; a slower one is
// left to end on its own.
constexpr int kGioAnswerMs = 1500;

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// A program run as the invoking user: setpriv takes on the user's ids and groups, and the environment
// is that user's session (runtime folder and session bus).
class AsUser {
public:
    explicit AsUser(uid_t uid) : uid_(uid) {
        std::vector<char> buf(16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return;
        gid_ = pw.pw_gid;
        const std::string runtime = "/run/user/" + std::to_string(uid);
        env_ = {"HOME=" + std::string(pw.pw_dir), "USER=" + std::string(pw.pw_name),
                "LOGNAME=" + std::string(pw.pw_name), "PATH=/usr/local/bin:/usr/bin:/bin",
                "XDG_RUNTIME_DIR=" + runtime, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
            if (auto v = env_value(name)) env_.push_back(std::string(name) + "=" + *v);
        }
        found_ = true;
    }
    bool found() const { return found_; }

    // Starts `argv` with standard input and error on /dev/null and its output on `out` (or /dev/null);
    // the errno of a failed start.
    int spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, int out, pid_t& pid) const {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(gid_), "--init-groups", "--"});
        std::vector<std::string> env = env_;
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
        else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int err = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&fa);
        return err;
    }

private:
    uid_t uid_;
    gid_t gid_ = 0;
    bool found_ = false;
    std::vector<std::string> env_;
};

// Whether the user has any program for folders, as gio lists them for the user under the C locale (its
// words are then fixed); nothing when that cannot be told in time.
std::optional<bool> user_has_folder_program(const AsUser& user) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    platform::Fd read_end(fds[0]), write_end(fds[1]);
    pid_t pid = -1;
    if (user.spawn({"/usr/bin/gio", "mime", "inode/directory"}, {"LC_ALL=C"}, write_end.get(), pid) != 0)
        return std::nullopt;
    write_end = platform::Fd();
    std::string text;
    char buf[4096];
    for (int waited = 0; waited < kGioAnswerMs;) {
        pollfd p{read_end.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) {
            waited += 50;
            continue;
        }
        const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    // The end of its output comes a moment before its end.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 20 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) ::usleep(25 * 1000);
    if (ended != pid) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text.find("Default application for") != std::string::npos ||
           text.find("Registered applications:") != std::string::npos;
}

// The file manager as the invoking user: gio asks that user's session to show the folder.
std::optional<std::string> open_as_user(uid_t uid, const std::string& uri) {
    const AsUser user(uid);
    if (!user.found()) return failure("找不到用户 " + std::to_string(uid));
    pid_t pid = -1;
    // The user's language, for the file manager it starts.
    std::vector<std::string> lang;
    if (auto v = env_value("LANG")) lang.push_back("LANG=" + *v);
    if (int err = user.spawn({"/usr/bin/gio", "open", uri}, lang, -1, pid); err != 0)
        return failure(salvor::error_text(err));
    for (int waited = 0; waited < kGioAnswerMs; waited += 50) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
            // gio says why in English only: a system without a file manager is an ordinary one here.
            if (user_has_folder_program(user) == false) return std::string(kNoFolderProgram);
            return std::string(kUserSessionFailed);
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        ::usleep(50 * 1000);
    }
    // Still handing over: collect it without holding the window.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

}  // namespace

OpenTarget open_target(const std::string& path) {
    // A relative path would depend on the shell's working folder, and "-x" would be read as an option.
    if (!path.starts_with('/')) return {std::nullopt, "打不开文件夹：路径无效"};
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return {std::nullopt, "找不到这个文件夹：" + salvor::utf8_lossy(path)};
    std::string r(real);
    std::free(real);
    struct stat st {};
    if (::stat(r.c_str(), &st) != 0) return {std::nullopt, "找不到这个文件夹：" + salvor::utf8_lossy(path)};
    if (!S_ISDIR(st.st_mode)) {
        const size_t slash = r.rfind('/');
        r = slash == 0 ? "/" : r.substr(0, slash);
    }
    return {r, {}};
}

std::optional<std::string> open_folder(const std::string& folder, std::optional<uid_t> as_user) {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
    if (uri == nullptr) {
        std::string msg = failure(err != nullptr ? err->message : "");
        g_clear_error(&err);
        return msg;
    }
    std::string u(uri);
    g_free(uri);
    if (as_user) return open_as_user(*as_user, u);
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
        const bool no_program = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                                g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
        std::string msg = no_program ? std::string(kNoFolderProgram)
                                     : failure(err != nullptr ? salvor::utf8_lossy(err->message) : "");
        g_clear_error(&err);
        return msg;
    }
    return std::nullopt;
}

}  // namespace shell
