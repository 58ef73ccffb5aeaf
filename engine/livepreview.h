#pragma once
// The live preview during a scan: a worker that turns the files PhotoRec has just carved into small
// thumbnails and records them in engine/live.jsonl for the shell's thumbnail wall.
#include <atomic>
#include <cstdint>
#include <filesystem>

namespace salvor {

struct LivePreviewSettings {
    std::filesystem::path run_folder;  // the session folder, or the --out folder
    uint32_t thumb_side = 256;         // longest side of a thumbnail, pixels
    uint32_t quality = 80;             // JPEG quality of a thumbnail
    uint32_t rate = 3;                 // thumbnails per second, 1..60
    bool resumed = false;              // the scan resumes an earlier session
};

// The worker's body. The scan starts it on its own thread before PhotoRec, sets `stop` once PhotoRec's
// run is over and joins the thread; the worker then finishes its last round and returns.
void live_preview_worker(LivePreviewSettings settings, const std::atomic<bool>& stop);

}  // namespace salvor
