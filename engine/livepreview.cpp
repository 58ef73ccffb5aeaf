#include "engine/livepreview.h"

namespace salvor {

// Not built yet: a scan with --live-preview runs without thumbnails and without live.jsonl.
void live_preview_worker(LivePreviewSettings, const std::atomic<bool>&) {}

}  // namespace salvor
