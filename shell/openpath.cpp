#include "shell/openpath.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/jsonutil.h"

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

// The file manager as the invoking user: setpriv takes on the user's ids and groups, gio asks that
// user's session (runtime folder and session bus) to show the folder.
std::optional<std::string> open_as_user(uid_t uid, const std::string& uri) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return failure("找不到用户 " + std::to_string(uid));
    const std::string runtime = "/run/user/" + std::to_string(uid);
    std::vector<std::string> env = {
        "HOME=" + std::string(pw.pw_dir), "USER=" + std::string(pw.pw_name), "LOGNAME=" + std::string(pw.pw_name),
        "PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG"}) {
        if (auto v = env_value(name)) env.push_back(std::string(name) + "=" + *v);
    }
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(pw.pw_gid), "--init-groups", "--",
                                     "/usr/bin/gio", "open", uri};
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) return failure(salvor::error_text(err));
    for (int waited = 0; waited < kGioAnswerMs; waited += 50) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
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
