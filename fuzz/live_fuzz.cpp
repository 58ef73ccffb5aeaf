// The readers of an earlier run's records that a resume and the live wall rely on: live.jsonl and
// progress.jsonl. Whatever the file holds, the take-over gives only what its records say (the highest
// seq and total, the names seen) or a clear error, and the position only a screen record's sector.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/utf8.h"
#include "engine/scan/livepreview.h"
#include "engine/scan/scanresume.h"
#include "fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path path = "/dev/shm/live-fuzz-" + std::to_string(::getpid()) + ".jsonl";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const auto live = salvor::read_earlier_live(path);
    if (!live) {
        fuzz::require(lumivor::valid_utf8(live.error()), "error is not UTF-8");
    } else {
        for (const auto& name : live->seen) fuzz::require(lumivor::valid_utf8(name), "name is not UTF-8");
        fuzz::require(live->ends_mid_line == (size > 0 && data[size - 1] != '\n'), "cut line not noticed");
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool offset_pass : {false, true}) {
        const auto position = salvor::carving_screen_position(text, offset_pass);
        if (!position) fuzz::require(lumivor::valid_utf8(position.error()), "error is not UTF-8");
    }
    return 0;
}
