#pragma once
// The `scan` subcommand: one PhotoRec scan of a card or image file, from its options through the
// session folder, the run and the wrap-up to the exit code.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/base/args.h"

namespace salvor {

// The built-in default PhotoRec path (scan --photorec).
const char* default_photorec_path();

struct ScanOptions {
    std::string device;
    std::optional<std::string> out;             // legacy: PhotoRec's output straight into this folder
    std::optional<std::string> sessions_root;
    std::optional<std::string> resume_session;
    std::optional<std::string> target;          // stored in target.txt
    std::string photorec = default_photorec_path();
    std::string cmd = "search";
    bool verify = false;
    std::optional<std::chrono::milliseconds> cancel_after;
    std::optional<std::string> cancel_file;
    std::chrono::seconds timeout{3600};         // only a warning at the end
    std::chrono::seconds fallback_after{5};
    bool simulate_parse_fail = false;
    bool live_preview = false;
    uint32_t live_rate = 3;
};

// Options are matched exactly; a value option takes the next argument whatever it is; a later
// occurrence wins. Errors: "未知参数: {}" (the first argument that is no option), "缺少 --device".
lumivor::Result<ScanOptions> parse_scan_options(const Args& args);

// The sessions root when --sessions-root is not given: RECOVERY_SESSIONS_ROOT when set and not blank,
// else "sessions" beside the program, else "sessions".
std::string default_sessions_root();

// "20250403-090507-1a2b3c4d": the local time now and the fingerprint.
std::string new_session_id(const std::string& fingerprint);

int cmd_scan(const Args& args);

}  // namespace salvor
