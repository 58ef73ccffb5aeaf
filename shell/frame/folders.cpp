/*
 * Works out the folders from environment variables, each accepted only through env_folder, and for
 * the desktop also from user-dirs.dirs. The functions fall back step by step, and only the desktop
 * choices are checked to exist.
 */
#include "shell/frame/folders.h"

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/process.h"

namespace shell {
namespace {

constexpr const char* kAppFolder = "Lumivor恢复";

// An environment value that names a folder: set, not blank, absolute.
std::optional<std::filesystem::path> env_folder(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || lumivor::trim_unicode(v).empty()) return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

bool is_dir(const std::filesystem::path& p) {
    // With an error_code the check does not throw; a path that cannot be examined counts as no
    // folder.
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// XDG_DESKTOP_DIR from user-dirs.dirs: a quoted "$HOME/..." or absolute path.
std::optional<std::filesystem::path> xdg_desktop(const std::filesystem::path& home) {
    const std::filesystem::path config = env_folder("XDG_CONFIG_HOME").value_or(home / ".config");
    // A plain file only: a FIFO or device in its place must not hold the start-up.
    std::string text;
    if (platform::read_own_file((config / "user-dirs.dirs").string(), 1 << 16, text)) return std::nullopt;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view l = lumivor::trim_ascii(rest.substr(0, end));
        // The last line may lack a newline: with 5 bytes left end is 5, and min(6, 5) removes just
        // those 5.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!l.starts_with("XDG_DESKTOP_DIR=")) continue;
        // 16 is the length of "XDG_DESKTOP_DIR=". The first line that matches decides, even when
        // its value is unusable.
        l.remove_prefix(16);
        // A lone quote is both front and back, so the length is checked first; otherwise size() -
        // 2 would wrap around.
        if (l.size() < 2 || l.front() != '"' || l.back() != '"') return std::nullopt;
        std::string value(l.substr(1, l.size() - 2));
        // "$HOME/Desktop" leaves "/Desktop" after 5 characters. Joined as an absolute path it
        // would replace home, so relative_path drops the slash first.
        if (value.starts_with("$HOME")) return home / std::filesystem::path(value.substr(5)).relative_path();
        if (value.starts_with("/")) return std::filesystem::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_home() { return env_folder("HOME"); }

std::filesystem::path app_data_dir() {
    if (auto data = env_folder("XDG_DATA_HOME")) return *data / kAppFolder;
    if (auto home = env_folder("HOME")) return *home / ".local/share" / kAppFolder;
    return platform::own_program_dir().value_or(std::filesystem::path("."));
}

std::filesystem::path logs_dir() { return app_data_dir() / "logs"; }

std::filesystem::path desktop_dir() {
    auto home = user_home();
    if (!home) return {};
    if (auto d = xdg_desktop(*home); d && is_dir(*d)) return *d;
    if (is_dir(*home / "Desktop")) return *home / "Desktop";
    if (is_dir(*home)) return *home;
    return {};
}

}  // namespace shell
