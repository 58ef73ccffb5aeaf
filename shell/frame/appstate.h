#pragma once
// AppState: the one state that the commands, the engine runner and the close confirmation share. Built
// once at start-up, alive until the process ends. Each guarded field has a mutex of its own and no code
// holds two of them at once.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/frame/appconfig.h"
#include "shell/runner/cardwatch.h"
#include "shell/runner/enginerun.h"
#include "shell/runner/exportrun.h"
#include "shell/runner/scanjob.h"

namespace shell {

// The folders whose pictures the page may be shown: the work folders the shell planned and the sessions
// it handed to the page. Nothing outside them is ever served to the page.
class AssetRoots {
public:
    // Adds a folder (as given and as its real path).
    void allow(const std::filesystem::path& folder);
    // The allowed folder that holds `path` (component-wise) and the rest of the path below it.
    struct Place {
        std::filesystem::path root;
        std::string rel;
    };
    std::optional<Place> place_of(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> roots_;
};

// Development presets; a release build leaves them empty and false for the whole run.
struct DevPresets {
    std::optional<std::string> dev_session, dev_screen, dev_dest, dev_stage, autopilot;
    bool demo = false, demo_empty = false, demo_uac = false;
};

struct AppState {
    explicit AppState(AppConfig c);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const AppConfig config;  // fixed after start-up; commands copy it into their jobs

    // The engine runner's: every engine run not yet ended, the scan slot, the device list (one engine at
    // a time), the watch on the scanned card, the running export.
    std::shared_ptr<EngineRegistry> engines = std::make_shared<EngineRegistry>();
    ScanControl scans;
    DeviceLister lister{20000, engines.get()};
    CardWatch card_watch{lister};
    ExportRecord export_record;

    AssetRoots asset_roots;

    const DevPresets dev;

    std::atomic<bool> quit_started{false};
};

// Ends all engine work, then the application: `exit_app(code)` runs on the main loop once no engine of
// this shell runs any more. The calling thread only shuts the door (no engine starts from then on); the
// stop itself and the wait for a scan to write its reports run on a thread of their own, so the window
// thread is never held by an engine. Sets quit_confirmed; a call while a quit is under way does nothing.
void quit_app(AppState& state, std::function<void(int code)> exit_app, int code);

// For a program that is going down at once (an uncaught exception): no engine starts any more, the
// export and the runs to completion are ended, the scan is asked to stop; nothing is waited for.
void stop_engines_at_once(AppState& state);

// Set once and never cleared, by a confirmed close and by the quit command: from then on
// a close request passes without a question.
inline std::atomic<bool> quit_confirmed{false};

}  // namespace shell
