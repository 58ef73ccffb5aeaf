#pragma once
// AppState: the one state that the commands, the engine runner and the close confirmation share. Built
// once at start-up, alive until the process ends. Each guarded field has a mutex of its own and no code
// holds two of them at once.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/appconfig.h"
#include "shell/enginerun.h"
#include "shell/exportrun.h"
#include "shell/scanjob.h"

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
    // a time), the running export.
    std::shared_ptr<EngineRegistry> engines = std::make_shared<EngineRegistry>();
    ScanControl scans;
    DeviceLister lister;
    ExportRecord export_record;

    AssetRoots asset_roots;

    const DevPresets dev;
};

// Stops the registered scan job and ends a running export's engine; never fails. The engine runner's.
void stop_all(AppState& state);

// Set once and never cleared, by a confirmed close and by the quit and relaunch commands: from then on
// a close request passes without a question.
inline std::atomic<bool> quit_confirmed{false};

}  // namespace shell
