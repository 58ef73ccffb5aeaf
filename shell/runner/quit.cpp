#include "shell/runner/quit.h"

#include <algorithm>
#include <chrono>

namespace shell {
namespace {

// From here on no engine starts, so the list it gives is complete.
std::vector<EngineRegistry::Entry> stop_without_waiting(ScanControl& scans, ExportRecord& export_record,
                                                        EngineRegistry& registry) {
    std::vector<EngineRegistry::Entry> runs = registry.begin_quit();
    for (auto& e : runs)
        if (e.kind == EngineRegistry::Kind::to_end) e.run->kill_tree();
    scans.cancel();
    // Before the tree below: it takes the record, and with it the file to tidy away.
    stop_export(export_record);
    for (auto& e : runs) {
        if (e.kind == EngineRegistry::Kind::export_files) {
            e.run->kill_tree();
        } else if (e.kind == EngineRegistry::Kind::scan && e.on_quit) {
            // Also a scan that was dropped or still starting: its cancel file is written now.
            e.on_quit();
        }
    }
    return runs;
}

}  // namespace

void stop_all_at_once(ScanControl& scans, ExportRecord& export_record, EngineRegistry& registry) {
    stop_without_waiting(scans, export_record, registry);
}

void stop_all(ScanControl& scans, ExportRecord& export_record, EngineRegistry& registry, int quit_grace_ms) {
    std::vector<EngineRegistry::Entry> runs = stop_without_waiting(scans, export_record, registry);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(quit_grace_ms);
    for (auto& e : runs) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!e.run->wait_for_end(int(std::max<int64_t>(0, left.count())))) e.run->kill_tree();
    }
    for (auto& e : runs) e.run->wait_for_end(1000);
}

}  // namespace shell
