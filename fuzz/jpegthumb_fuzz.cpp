// The live preview's libjpeg thumbnails on hostile bytes: memory safety across libjpeg's error jumps,
// and a made thumbnail is always of the size its header asks for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "engine/judge/jpegthumb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/dev/shm/jpegthumb-fuzz-" + std::to_string(::getpid()) + ".jpg";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (const uint32_t side : {256u, 7u}) {
        const auto r = salvor::jpeg_thumbnail(path, side, 80);
        if (!r) continue;
        if (!r->ok()) {
            if (!lumivor::valid_utf8(r->error())) std::abort();
            continue;
        }
        const salvor::ThumbInfo& t = (*r)->info;
        const auto [tw, th] = salvor::thumb_target_size(t.src_width, t.src_height, side);
        if (t.width != tw || t.height != th || (*r)->jpeg.size() < 4 || (*r)->jpeg.compare(0, 2, "\xFF\xD8") != 0)
            std::abort();
    }
    return 0;
}
