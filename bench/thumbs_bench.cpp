// Makes a thumbnail of every file named on the command line with the engine's picture maker, one after
// the other on one thread, as the preview pass does; prints the count of successes and the seconds taken.
//
//   thumbs_bench <longest side> <quality> <output folder> <picture>...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/judge/thumbs.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: thumbs_bench <longest side> <quality> <output folder> <picture>...\n", stderr);
        return 2;
    }
    const auto side = uint32_t(std::strtoul(argv[1], nullptr, 10));
    const auto quality = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const std::filesystem::path out = argv[3];
    const auto t0 = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 4; i < argc; ++i) {
        const std::filesystem::path src = argv[i];
        auto r = salvor::thumbnail_from_image(src, out / (src.filename().string() + ".jpg"), side, quality);
        if (r.ok()) ++ok;
        else std::fprintf(stderr, "%s: %s\n", argv[i], r.error().c_str());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d %.3f\n", ok, s);
    return ok == argc - 4 ? 0 : 1;
}
