#pragma once
// Small JPEG pictures that let the user recognise a recovered file. Two makers obtain a picture of the
// file — the picture maker decodes it with libvips (JPEG, PNG, GIF, TIFF, WebP, HEIF; shrink-on-load),
// the video maker ("shell" maker, after the thumbnail service it stands in for) takes a frame near the
// start with FFmpeg in a separate, time- and memory-limited helper process — and both hand it to one
// scaler that brings it to the longest side and encodes the JPEG; the video maker's helper does all of
// that itself, and the engine only writes the JPEG it answers. A thumbnail that cannot be made is never
// fatal: every maker returns the Chinese error text, which the caller puts into its record.
//
// Carved files are hostile: a picture is decoded only when its pixel count is within kMaxPicturePixels,
// any decoder warning (a truncated or corrupt JPEG that a lenient decoder would half-paint) counts as a
// failed decode, and a video frame comes from a child process that is killed when over time.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"

namespace salvor {

// What a successful thumbnail reports: the source size (as the decoder or the frame grabber delivered
// it, after EXIF orientation) and the size of the written thumbnail.
struct ThumbInfo {
    uint32_t src_width = 0;
    uint32_t src_height = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

using ThumbResult = lumivor::Result<ThumbInfo>;

// Where a thumbnail is written. The engine's own form: `rel` ("/"-separated) beneath an output folder
// it holds open; the folders on the way are created or entered without following a link, and the file
// is put in place by a rename in its folder, so a link planted in the output folder can never send a
// thumbnail elsewhere (the engine may run as root in a folder the user owns). A plain path is the
// form for a folder the caller trusts as a whole: its folder is created and opened as given.
struct ThumbPlace {
    ThumbPlace(const std::filesystem::path& path);
    ThumbPlace(std::shared_ptr<const platform::Fd> folder, std::string rel);

    // `rel` beneath this place, taken as a folder, in the same form.
    ThumbPlace below(const std::string& rel) const;

    std::shared_ptr<const platform::Fd> folder;  // null in the path form
    std::filesystem::path path;                  // the path form's target
    std::string rel;
};

// A decoded picture in memory, 8 bits per sample, rows packed: bands 1 (grey), 2 (grey + alpha),
// 3 (RGB) or 4 (RGBA). pixels.size() == width * height * bands.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bands = 3;
    std::vector<uint8_t> pixels;
};

// Pictures with more pixels than this are refused before any pixel is decoded (a header claiming
// 65535 x 65535 is a decompression bomb, not a photo). Baseline JPEG and non-interlaced PNG are decoded
// in strips, so memory stays small whatever the size; every other picture (progressive JPEG, interlaced
// PNG, GIF, TIFF, WebP, HEIF) is held whole by its decoder and gets the lower limit.
inline constexpr uint64_t kMaxPicturePixels = 268435456;  // 16384 x 16384
inline constexpr uint64_t kMaxBufferedPixels = 67108864;  // 8192 x 8192
// A picture held whole by its decoder and larger than this is decoded while no other picture is.
inline constexpr uint64_t kMaxSharedBufferedPixels = 16777216;  // 4096 x 4096

// The helper process of the video maker is killed after this long; its memory is capped as well.
inline constexpr int kVideoFrameTimeoutMs = 15000;
inline constexpr uint64_t kVideoFrameMemoryLimit = 2147483648ull;  // 2 GiB of address space

// The thumbnail size for a w x h source and longest side m: never enlarged; otherwise the longer side
// becomes m and the other is scaled in proportion, rounded half away from zero, at least 1.
// (Inline so that the frame helper, a program of its own, delivers frames of exactly this size.)
inline std::pair<uint32_t, uint32_t> thumb_target_size(uint32_t w, uint32_t h, uint32_t m) {
    if (w <= m && h <= m) return {w, h};
    auto scaled = [m](uint32_t side, uint32_t longest) {
        const double v = std::round(double(uint64_t(side) * m) / double(longest));
        return v < 1.0 ? uint32_t(1) : uint32_t(v);
    };
    if (w < h) return {scaled(w, h), m};
    return {m, scaled(h, w)};
}

// Call first thing in a process, before any thread: the picture library then loads none of its
// optional loader modules by itself, and its start loads only the HEIF one. The others (ImageMagick,
// PDF, slide scanners, JPEG XL) are blocked for carved files anyway, and mapping them and all they
// link costs a third of the library's start, which the live preview pays during every scan.
void load_only_our_picture_modules();

// One-time start of the picture library, on first use: salvor loads its picture module
// (salvor-pictures.so, see picturecodec.h) and starts the library in it. Later calls return the kept
// outcome: nothing on success, otherwise the start-up's error text ("GDI+ 初始化失败（Status={}）",
// followed by the module's path and the system's reason when the module could not be loaded), which
// every later request then fails with at once. Safe to call from several threads.
std::optional<std::string> gdiplus_startup_once();

// How a failed thumbnail begins its error text when the picture itself is not to blame: its pixel
// count is over the decoder's limit (nothing was decoded), or the thumbnail could not be written.
inline constexpr std::string_view kThumbTooLarge = "图片太大，超出解码上限";
inline constexpr std::string_view kThumbWriteFailed = "缩略图写盘失败";
inline constexpr std::string_view kThumbFolderFailed = "创建缩略图目录失败";

// Lets several preview workers decode at once; until then every decode runs alone.
void decode_side_by_side();

// Decodes the picture file `source` and writes its thumbnail to `thumb` (missing folders are created).
// Success means the picture really decoded in full.
ThumbResult thumbnail_from_image(const std::filesystem::path& source, const ThumbPlace& thumb,
                                 uint32_t longest_side, uint32_t quality);

// The live preview's picture maker: a plain camera JPEG is made with libjpeg alone (see jpegthumb.h), so
// a scan of a card of them never loads the picture library; anything else as thumbnail_from_image.
// The thumbnail may differ from thumbnail_from_image's in its pixels, never in its size. An engine that
// root runs for a user decodes nothing itself: the picture helper (salvor-picture) does, as her.
ThumbResult live_thumbnail_from_image(const std::filesystem::path& source, const ThumbPlace& thumb,
                                      uint32_t longest_side, uint32_t quality);

// live_thumbnail_from_image's thumbnail in memory, made in this process: the picture helper's work.
struct EncodedThumb;
lumivor::Result<EncodedThumb> live_thumbnail_in_memory(const std::filesystem::path& source, uint32_t longest_side,
                                                       uint32_t quality);

// A decoding helper's answer on its standard output: "OK <source width> <source height> <width>
// <height>\n" and the thumbnail's JPEG, or "FAIL <the error text>\n"; then the helper's exit code.
int answer_with_thumbnail(const lumivor::Result<EncodedThumb>& made);

// A frame near the start of a video (any file FFmpeg can take a frame from), as a thumbnail. The frame
// helper (salvor-frame) decodes, scales and encodes it, as hers when root works for a user, so that this
// process loads no decoder or picture library for it; a file it cannot take a frame from fails with
// "系统给不出画面（HRESULT=0x{:08X}）" and leaves no thumbnail behind.
ThumbResult thumbnail_from_shell(const std::filesystem::path& source, const ThumbPlace& thumb,
                                 uint32_t longest_side, uint32_t quality);

// The one scaler: `picture` shows a source of `width` x `height` (the picture may already be smaller,
// e.g. decoded with shrink-on-load); it is scaled to thumb_target_size(width, height, longest_side),
// flattened onto white when it has alpha, and encoded as a JPEG of `quality` (0 becomes 1, above 100
// becomes 100), in memory: the frame helper's last step.
lumivor::Result<EncodedThumb> encode_thumbnail(const Picture& picture, uint32_t width, uint32_t height,
                                               uint32_t longest_side, uint32_t quality);

}  // namespace salvor
