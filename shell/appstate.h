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

namespace shell {

// The engine scan started last, as the engine runner tracks it. The runner adds what its threads share.
struct ScanJob {
    std::filesystem::path cancel_file;
    std::shared_ptr<std::atomic<bool>> canceled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);  // the engine exited
    pid_t pid = 0;
};

// The running engine export; pid 0 when none runs.
struct ExportRun {
    std::string dest_dir;
    std::string current_file;
    uint64_t current_size = 0;
    pid_t pid = 0;
};

struct SharedExportRun {
    std::mutex mutex;
    ExportRun run;
};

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
    explicit AppState(AppConfig c) : config(std::move(c)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const AppConfig config;  // fixed after start-up; commands copy it into their jobs

    std::mutex scan_job_mutex;
    std::optional<ScanJob> scan_job;

    std::shared_ptr<SharedExportRun> export_run = std::make_shared<SharedExportRun>();

    AssetRoots asset_roots;

    const DevPresets dev;
};

// Stops the registered scan job and ends a running export's engine; never fails. The engine runner's.
void stop_all(AppState& state);

// Set once and never cleared, by a confirmed close and by the quit and relaunch commands: from then on
// a close request passes without a question.
inline std::atomic<bool> quit_confirmed{false};

}  // namespace shell
