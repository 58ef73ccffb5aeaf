// The shell's engine runner on its own, for the benchmark scripts: follows one export or one scan the way
// the shell does and prints what it cost the shell itself beside what it cost the engine.
//
//   runner_bench export <salvor> <session> <dest>
//   runner_bench scan <salvor> <device> <sessions root> [photorec]
// Prints: "events <n> shell_cpu <s> engine_cpu <s> wall <s> code <c>", and for an export also
// "file_events <n> rows <n>" (a start line and a result row per file each give one "file" event).
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "shell/runner/exportrun.h"
#include "shell/runner/quit.h"
#include "shell/runner/scanjob.h"

namespace {

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: runner_bench export <salvor> <session> <dest> | scan <salvor> <device> <root> [photorec]\n");
        return 2;
    }
    const std::string mode = argv[1], salvor = argv[2];
    std::mutex mutex;
    std::condition_variable done;
    uint64_t events = 0, file_events = 0, rows = 0;
    bool finished = false;
    int code = 0;
    auto emit = [&](const std::string& name, const nlohmann::json& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        ++events;
        if (name == "export-progress" && payload["phase"] == "file") ++file_events;
        if (name == "scan-done") {
            finished = true;
            code = payload["exit_code"].is_number() ? payload["exit_code"].get<int>() : -1;
            done.notify_all();
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto registry = std::make_shared<shell::EngineRegistry>();
    if (mode == "export") {
        shell::ExportRecord record;
        const auto outcome = shell::run_export(salvor, argv[3], argv[4], {}, record, *registry, emit);
        if (!outcome.ok()) {
            std::fprintf(stderr, "%s\n", outcome.error().c_str());
            return 1;
        }
        code = (*outcome)["code"].get<int>();
        rows = (*outcome)["count"].get<uint64_t>();
    } else {
        shell::ScanSettings settings;
        settings.engine = salvor;
        settings.photorec = argc > 5 ? argv[5] : "";
        settings.data_dir = std::string(argv[4]) + "/.bench-data";
        settings.emit = emit;
        shell::ScanControl scans(settings, registry);
        shell::ScanRequest request;
        request.device = argv[3];
        request.sessions_root = argv[4];
        const auto started = scans.start(scans.begin_start(), request);
        if (!started.ok()) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            return 1;
        }
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return finished; });
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("events %llu shell_cpu %.3f engine_cpu %.3f wall %.3f code %d\n", static_cast<unsigned long long>(events),
                seconds(self.ru_utime) + seconds(self.ru_stime), seconds(children.ru_utime) + seconds(children.ru_stime),
                wall, code);
    if (mode == "export")
        std::printf("file_events %llu rows %llu\n", static_cast<unsigned long long>(file_events),
                    static_cast<unsigned long long>(rows));
    return 0;
}
