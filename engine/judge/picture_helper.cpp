// salvor-picture: the live preview's thumbnail of one carved picture, for an engine that root runs for a
// user.
//
//   salvor-picture <longest side> <quality>     (the picture open as descriptor 3)
//
// Carved pictures are files the user could have written for the engine to decode, so an engine working
// as root decodes none itself: it hands the file, open, to this helper, started as hers, which does
// what the engine would have done, within capped memory and CPU time, writing no files. Standard
// output carries one line and, on success, the thumbnail:
//
//   OK <source width> <source height> <width> <height>\n<the thumbnail's JPEG bytes>
//   FAIL <the engine's error text>\n
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/decimal.h"
#include "base/exitcodes.h"
#include "engine/judge/imgcheck.h"
#include "engine/judge/picturecodec.h"
#include "engine/judge/thumbs.h"
#include "platform/elevation.h"
#include "platform/fd.h"
#include "platform/io.h"
#include "platform/process.h"

namespace {

constexpr int kPicture = 3;

// The picture's bytes in a file of this process's own, so that the decoders, which open files by name,
// open one she may open, whoever owns the carved file. Bounded: a picture larger than any the checks
// read whole gets no live thumbnail.
platform::Fd own_copy() {
    platform::Fd copy(::memfd_create("picture", MFD_CLOEXEC));
    if (!copy.valid()) return {};
    char buf[65536];
    uint64_t total = 0;
    for (;;) {
        const platform::ReadOutcome got = platform::read_some(kPicture, buf, sizeof buf);
        if (got.error) return {};
        if (got.bytes == 0) break;
        total += got.bytes;
        if (total > salvor::kLargeFileLimit) return {};
        if (platform::write_fully(copy.get(), buf, got.bytes) != 0) return {};
    }
    return copy;
}

}  // namespace

int main(int argc, char** argv) {
    // An engine working for a user starts this as hers (platform/process.h): root here was started
    // some other way, and decodes nothing she could have written.
    if (platform::invoking_user()) {
        std::fputs("salvor-picture: 不以管理员身份解码\n", stderr);
        return lumivor::kExitFailed;
    }
    if (argc != 3) {
        std::fputs("usage: salvor-picture <longest side> <quality>\n", stderr);
        return lumivor::kExitUsage;
    }
    const auto side = lumivor::parse_digits(argv[1], 4096);
    const auto quality = lumivor::parse_digits(argv[2], 100);
    if (!side || *side == 0 || !quality || *quality == 0) return lumivor::kExitUsage;
    salvor::load_only_our_picture_modules();
    const platform::Fd copy = own_copy();
    if (!copy.valid())
        return salvor::answer_with_thumbnail(
            lumivor::fail(fmt::format("系统解码器打不开这张图（Status={}）", salvor::kInvalidParameter)));
    // After the copy: no file may be written from here on.
    platform::limit_this_process(salvor::kVideoFrameMemoryLimit, unsigned(salvor::kVideoFrameTimeoutMs / 1000));
    return salvor::answer_with_thumbnail(salvor::live_thumbnail_in_memory(fmt::format("/proc/self/fd/{}", copy.get()),
                                                                          uint32_t(*side), uint32_t(*quality)));
}
