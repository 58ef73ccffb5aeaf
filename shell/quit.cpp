#include "shell/quit.h"

#include <chrono>
#include <thread>

namespace shell {

void stop_all(ScanControl& scans, ExportRecord& export_record, EngineRegistry& registry, int quit_grace_ms) {
    // From here on no engine starts, so the list below is complete.
    std::vector<EngineRegistry::Entry> runs = registry.begin_quit();
    scans.cancel();
    stop_export(export_record);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(quit_grace_ms);
    for (auto& e : runs) {
        if (e.kind == EngineRegistry::Kind::export_files) {
            e.run->kill_tree();
        } else if (e.on_quit) {
            // Also a scan that was dropped or still starting: its cancel file is written now.
            e.on_quit();
        }
    }
    for (auto& e : runs) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!e.run->wait_for_end(int(std::max<int64_t>(0, left.count())))) e.run->kill_tree();
    }
    for (auto& e : runs) e.run->wait_for_end(1000);
}

}  // namespace shell
