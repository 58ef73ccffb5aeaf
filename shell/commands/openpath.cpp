#include "shell/commands/openpath.h"

#include <gio/gio.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/jsonutil.h"
#include "platform/process.h"

namespace shell {
namespace {

std::string failure(const std::string& reason) { return "打不开文件夹（" + reason + "）"; }

// GLib says this in English, and a system without a file manager is an ordinary one here.
constexpr const char* kNoFolderProgram = "打不开文件夹：这台电脑上没有能打开文件夹的程序。";
constexpr const char* kUserSessionFailed = "打不开文件夹：没能在你的桌面上打开它。";
// gio ends as soon as it has handed the folder on, or at once when nothing can take it; a slower one is
// left to end on its own.
constexpr int kGioAnswerMs = 1500;
// gio's list of folder programs is a few lines; more is not an answer.
constexpr uint64_t kMaxGioListing = 64 * 1024;

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// A program run as the invoking user: setpriv takes on the user's ids and groups, and the environment
// is that user's session (runtime folder and session bus) and nothing of the elevated shell's.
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

    platform::SpawnRequest request(std::vector<std::string> argv, const std::vector<std::string>& extra_env) const {
        platform::SpawnRequest req;
        req.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                    "--init-groups", "--"};
        req.argv.insert(req.argv.end(), argv.begin(), argv.end());
        req.env = env_;
        req.env.insert(req.env.end(), extra_env.begin(), extra_env.end());
        req.own_env_only = true;
        req.discard_error = true;
        return req;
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
    const auto run = platform::run_helper(user.request({"/usr/bin/gio", "mime", "inode/directory"}, {"LC_ALL=C"}),
                                          kMaxGioListing, kGioAnswerMs);
    if (!run.exited || run.exit_code != 0) return std::nullopt;
    return run.out.find("Default application for") != std::string::npos ||
           run.out.find("Registered applications:") != std::string::npos;
}

// The file manager as the invoking user: gio asks that user's session to show the folder.
std::optional<std::string> open_as_user(uid_t uid, const std::string& uri) {
    const AsUser user(uid);
    if (!user.found()) return failure("找不到用户 " + std::to_string(uid));
    // The user's language, for the file manager it starts.
    std::vector<std::string> lang;
    if (auto v = env_value("LANG")) lang.push_back("LANG=" + *v);
    auto gio = std::make_unique<platform::ChildProcess>();
    if (int err = platform::spawn(user.request({"/usr/bin/gio", "open", uri}, lang), *gio); err != 0)
        return failure(salvor::error_text(err));
    if (gio->wait_for_end(kGioAnswerMs)) {
        platform::ExitStatus st;
        if (!gio->wait(st)) return std::nullopt;
        if (st.signal == 0 && st.code == 0) return std::nullopt;
        // gio says why in English only: a system without a file manager is an ordinary one here.
        if (user_has_folder_program(user) == false) return std::string(kNoFolderProgram);
        return std::string(kUserSessionFailed);
    }
    // Still handing over: collect it without holding the window (its output stays open until then, so
    // a word it writes late does not end it).
    std::thread([gio = std::move(gio)] {
        platform::ExitStatus st;
        gio->wait(st);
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
