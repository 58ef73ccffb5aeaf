/*
 * Implements the list of folders the page may see, the wiring of the scan control, and the two
 * ways to stop the engines. AssetRoots guards its list with its own mutex: allow() adds to it and
 * place_of() splits a path into root and rest. The orderly quit passes from the calling thread to
 * a worker and back to the main loop.
 */
#include "shell/frame/appstate.h"

#include "shell/base/events.h"
#include "shell/frame/applog.h"
#include "shell/frame/folders.h"
#include "shell/runner/quit.h"

#include <algorithm>
#include <thread>

namespace shell {
namespace {

// `path` with "." and ".." folded and no trailing separator.
std::filesystem::path tidy(const std::filesystem::path& path) {
    std::filesystem::path p = path.lexically_normal();
    // "/a/b/" has an empty file name, so its parent "/a/b" is taken; "/" has no relative part and
    // stays.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

}  // namespace

void AssetRoots::allow(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return;
    std::vector<std::filesystem::path> forms{tidy(folder)};
    std::error_code ec;
    auto real = std::filesystem::canonical(folder, ec);
    // canonical() fails for a folder that does not exist yet; then only the form as given is
    // allowed.
    if (!ec && real != forms[0]) forms.push_back(real);
    std::lock_guard lock(mutex_);
    for (auto& f : forms) {
        if (std::find(roots_.begin(), roots_.end(), f) == roots_.end()) roots_.push_back(std::move(f));
    }
}

std::optional<AssetRoots::Place> AssetRoots::place_of(const std::filesystem::path& path) const {
    if (!path.is_absolute()) return std::nullopt;
    const std::string p = path.string();
    std::lock_guard lock(mutex_);
    for (const auto& root : roots_) {
        const std::string r = root.string();
        // The closing separator keeps root "/work/a" from matching "/work/ab/x.jpg".
        const std::string prefix = r.ends_with('/') ? r : r + "/";
        if (p.size() > prefix.size() && p.starts_with(prefix)) return Place{root, p.substr(prefix.size())};
    }
    return std::nullopt;
}

namespace {

ScanSettings scan_settings(const AppConfig& c) {
    ScanSettings s;
    s.engine = c.core_exe;
    s.photorec = c.photorec;
    s.data_dir = app_data_dir().string();
    s.emit = [](const std::string& name, const nlohmann::json& payload) { emit_event(name, payload); };
    s.log = [](const std::string& category, const std::string& message) { app_log(category, message); };
    return s;
}

}  // namespace

// Members initialise in declaration order, so config and engines are ready before scans uses them.
AppState::AppState(AppConfig c) : config(std::move(c)), scans(scan_settings(config), engines) {}

void quit_app(AppState& state, std::function<void(int)> exit_app, int code) {
    quit_confirmed.store(true);
    if (state.quit_started.exchange(true)) return;
    state.engines->begin_quit();
    // The detached thread keeps a reference to state, which therefore has to outlive it.
    std::thread([&state, exit_app = std::move(exit_app), code] {
        stop_all(state.scans, state.export_record, *state.engines);
        on_main_loop([exit_app, code] { exit_app(code); });
    }).detach();
}

void stop_engines_at_once(AppState& state) { stop_all_at_once(state.scans, state.export_record, *state.engines); }

}  // namespace shell
