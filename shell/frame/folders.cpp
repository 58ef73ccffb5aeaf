#include "shell/frame/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "engine/base/jsonutil.h"
#include "platform/asuser.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/process.h"

namespace shell {
namespace {

constexpr const char* kAppFolder = "Lumivor恢复";

// An environment value that names a folder: set, not blank, absolute.
std::optional<std::filesystem::path> env_folder(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || salvor::trim_unicode(v).empty()) return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> home_of(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

bool is_dir(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// XDG_DESKTOP_DIR from user-dirs.dirs: a quoted "$HOME/..." or absolute path.
std::optional<std::filesystem::path> xdg_desktop(const std::filesystem::path& home) {
    std::filesystem::path config = home / ".config";
    if (!platform::invoking_user()) {
        if (auto c = env_folder("XDG_CONFIG_HOME")) config = *c;
    }
    // A plain file only: a FIFO or device in its place must not hold the start-up.
    std::string text;
    if (platform::read_own_file((config / "user-dirs.dirs").string(), 1 << 16, text)) return std::nullopt;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view l = salvor::trim_ascii(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!l.starts_with("XDG_DESKTOP_DIR=")) continue;
        l.remove_prefix(16);
        if (l.size() < 2 || l.front() != '"' || l.back() != '"') return std::nullopt;
        std::string value(l.substr(1, l.size() - 2));
        if (value.starts_with("$HOME")) return home / std::filesystem::path(value.substr(5)).relative_path();
        if (value.starts_with("/")) return std::filesystem::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_home() {
    if (auto user = platform::invoking_user()) return home_of(user->uid);
    return env_folder("HOME");
}

std::filesystem::path app_data_dir() {
    if (auto user = platform::invoking_user()) {
        if (auto home = home_of(user->uid)) return *home / ".local/share" / kAppFolder;
    } else if (auto data = env_folder("XDG_DATA_HOME")) {
        return *data / kAppFolder;
    } else if (auto home = env_folder("HOME")) {
        return *home / ".local/share" / kAppFolder;
    }
    return platform::own_program_dir().value_or(std::filesystem::path("."));
}

std::filesystem::path logs_dir() { return app_data_dir() / "logs"; }

std::filesystem::path desktop_dir() {
    auto home = user_home();
    if (!home) return {};
    // user-dirs.dirs and the folders it names are the user's to point anywhere: looked at with the
    // user's rights, a folder only root may enter is no desktop.
    platform::ActingAsUser as_user(platform::invoking_user());
    if (auto d = xdg_desktop(*home); d && is_dir(*d)) return *d;
    if (is_dir(*home / "Desktop")) return *home / "Desktop";
    if (is_dir(*home)) return *home;
    return {};
}

}  // namespace shell
