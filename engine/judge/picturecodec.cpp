// The picture library's part of the thumbnails, loaded by salvor on its first picture (see
// picturecodec.h): every call into libvips is here.
#include "engine/judge/picturecodec.h"

#include <fmt/format.h>
#include <gmodule.h>
#include <vips/vips.h>
// After vips.h, whose types it uses without including them.
#include <vips/vector.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace salvor {

namespace fs = std::filesystem;

namespace {

struct VipsUnref {
    void operator()(VipsImage* im) const {
        if (im) g_object_unref(im);
    }
};
using ImagePtr = std::unique_ptr<VipsImage, VipsUnref>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};

// Warnings the picture library logged, from any of its threads.
std::atomic<uint64_t> g_library_warnings{0};

// Set while this thread decodes with no other decode running (see g_decode_lock).
thread_local bool t_decoding_alone = false;

// The library keeps an error buffer; a failed call leaves its text there. We report our own
// fixed texts, so the buffer is only cleared to keep it from growing over a long preview pass, and only
// by a decode running alone: the text is the witness of whatever decodes beside it.
void clear_vips_error() {
    if (t_decoding_alone) vips_error_clear();
}

// Brings a decoded image to 8-bit sRGB or grey, at most one alpha band.
ImagePtr to_display_bytes(VipsImage* in) {
    VipsImage* cur = in;
    g_object_ref(cur);
    ImagePtr hold(cur);
    const VipsInterpretation interp = vips_image_guess_interpretation(cur);
    const bool grey = interp == VIPS_INTERPRETATION_B_W || interp == VIPS_INTERPRETATION_GREY16;
    if (interp != VIPS_INTERPRETATION_sRGB && interp != VIPS_INTERPRETATION_B_W) {
        VipsImage* out = nullptr;
        if (vips_colourspace(cur, &out, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr))
            return nullptr;
        hold.reset(out);
        cur = out;
    }
    const int colour = grey ? 1 : 3;
    if (cur->Bands > colour + 1) {
        VipsImage* out = nullptr;
        if (vips_extract_band(cur, &out, 0, "n", colour + 1, nullptr)) return nullptr;
        hold.reset(out);
        cur = out;
    }
    if (cur->BandFmt != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        if (vips_cast(cur, &out, VIPS_FORMAT_UCHAR, nullptr)) return nullptr;
        hold.reset(out);
    }
    return hold;
}

std::optional<std::string> start_library() {
    if (VIPS_INIT("salvor") != 0) {
        clear_vips_error();
        return fmt::format("GDI+ 初始化失败（Status={}）", kGenericError);
    }
    // The one optional loader we use, when the library did not load its modules itself. Without it a
    // HEIF picture simply fails to decode, as where the module is not installed.
    if (!vips_type_find("VipsOperation", "heifload_source")) {
        const std::string heif = fmt::format("{}/vips-modules-{}.{}/vips-heif.{}", SALVOR_VIPS_LIBDIR,
                                             VIPS_MAJOR_VERSION, VIPS_MINOR_VERSION, G_MODULE_SUFFIX);
        g_module_open(heif.c_str(), GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));  // kept for good
    }
    // Carved files are hostile: only the loaders for the picture formats a camera writes may run (no
    // SVG with external references, no ImageMagick, no PDF), and no operation results are cached, so
    // no source file stays open after its thumbnail is written.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                                "VipsForeignLoadTiff", "VipsForeignLoadWebp", "VipsForeignLoadHeif"})
        vips_operation_block_set(allowed, FALSE);
    // Decoder complaints about broken files become our own verdicts and must not reach the console,
    // which the shell reads line by line; counting them gives each decode a second witness (see
    // thumbnail_from_image).
    g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      [](const gchar*, GLogLevelFlags level, const gchar*, gpointer) {
                          if (level & G_LOG_LEVEL_WARNING) g_library_warnings.fetch_add(1);
                      },
                      nullptr);
    vips_cache_set_max(0);
    // Every decode runs on its calling thread: the preview's workers are the parallelism, and a pool of
    // library threads started for each camera picture costs more in wake-ups and buffers than it saves
    // (a third more CPU on one worker, and the live preview pays it during the scan).
    vips_concurrency_set(1);
    // The run-time vector code generator frees its compiled programs without a lock, and the preview's
    // workers finish operations side by side: left on, it brings the whole engine down now and then.
    vips_vector_set_enabled(FALSE);
    return std::nullopt;
}

// Opens `src` with its loader, lazily: only the header is read until pixels are asked for. With
// `decode`, any decoder warning fails the decode, and a JPEG or WebP is shrunk while it is decoded
// (`shrink` is how many times smaller than the picture the thumbnail is).
VipsImage* open_with(PictureLoader loader, VipsSource* src, bool decode, double shrink) {
    VipsImage* out = nullptr;
    const VipsFailOn fail_on = decode ? VIPS_FAIL_ON_WARNING : VIPS_FAIL_ON_NONE;
    const VipsAccess seq = VIPS_ACCESS_SEQUENTIAL;
    int rc = -1;
    switch (loader) {
        case PictureLoader::jpeg: {
            // A block shrink sharpens: like the library's own thumbnailer, leave at least a factor of two
            // for the final resize.
            const int by = !decode ? 1 : shrink >= 16 ? 8 : shrink >= 8 ? 4 : shrink >= 4 ? 2 : 1;
            rc = vips_jpegload_source(src, &out, "access", seq, "fail_on", fail_on, "shrink", by, nullptr);
            break;
        }
        case PictureLoader::webp:
            rc = vips_webpload_source(src, &out, "access", seq, "fail_on", fail_on, "scale",
                                      decode && shrink > 1 ? 1.0 / shrink : 1.0, nullptr);
            break;
        case PictureLoader::png: rc = vips_pngload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr); break;
        case PictureLoader::gif: rc = vips_gifload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr); break;
        case PictureLoader::tiff: rc = vips_tiffload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr); break;
        case PictureLoader::heif: rc = vips_heifload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr); break;
    }
    if (rc != 0 && out) {
        g_object_unref(out);
        out = nullptr;
    }
    return out;
}

lumivor::Result<EncodedThumb> encode(const Picture& picture, uint32_t width, uint32_t height, uint32_t longest_side,
                                     uint32_t quality) {
    const auto [tw, th] = thumb_target_size(width, height, longest_side);
    const uint64_t expected = uint64_t(picture.width) * picture.height * picture.bands;
    if (picture.width == 0 || picture.height == 0 || picture.bands < 1 || picture.bands > 4 ||
        picture.pixels.size() != expected || picture.width > VIPS_MAX_COORD || picture.height > VIPS_MAX_COORD)
        return lumivor::fail(fmt::format("创建缩略图画布失败（Status={}）", kInvalidParameter));

    ImagePtr img(vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(), int(picture.width),
                                            int(picture.height), int(picture.bands), VIPS_FORMAT_UCHAR));
    if (!img) {
        clear_vips_error();
        return lumivor::fail(fmt::format("创建缩略图画布失败（Status={}）", kOutOfMemory));
    }
    img->Type = picture.bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;

    auto draw_failed = [] {
        clear_vips_error();
        return lumivor::fail(fmt::format("缩放绘制失败（Status={}）", kGenericError));
    };
    // A JPEG has no alpha: transparent parts are shown on white, as a viewer shows them on a page.
    if (picture.bands == 2 || picture.bands == 4) {
        const double white[3] = {255, 255, 255};
        VipsArrayDouble* bg = vips_array_double_new(white, picture.bands == 2 ? 1 : 3);
        VipsImage* out = nullptr;
        const int rc = vips_flatten(img.get(), &out, "background", bg, nullptr);
        vips_area_unref(VIPS_AREA(bg));
        if (rc) return draw_failed();
        img.reset(out);
    }
    if (uint32_t(img->Xsize) != tw || uint32_t(img->Ysize) != th) {
        VipsImage* out = nullptr;
        if (vips_thumbnail_image(img.get(), &out, int(tw), "height", int(th), "size", VIPS_SIZE_FORCE, nullptr))
            return draw_failed();
        img.reset(out);
        if (uint32_t(img->Xsize) != tw || uint32_t(img->Ysize) != th) return draw_failed();
    }
    if (img->BandFmt != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        if (vips_cast(img.get(), &out, VIPS_FORMAT_UCHAR, nullptr)) return draw_failed();
        img.reset(out);
    }

    const int q = quality == 0 ? 1 : quality > 100 ? 100 : int(quality);
    void* buf = nullptr;
    size_t len = 0;
    if (vips_jpegsave_buffer(img.get(), &buf, &len, "Q", q, "strip", TRUE, nullptr)) {
        clear_vips_error();
        return lumivor::fail(fmt::format("{}（Status={}）", kThumbWriteFailed, kGenericError));
    }
    std::unique_ptr<void, GFree> hold(buf);
    return EncodedThumb{ThumbInfo{width, height, tw, th}, std::string(static_cast<const char*>(buf), len)};
}

// Decodes run side by side under the shared side of this lock. The library's error text and warning
// count are one for the whole process, so a decode that saw either, or failed, cannot tell whether they
// were its own: it is done again alone, under the exclusive side, where the witnesses are its own, just
// as with one worker. A clean decode is clean whoever else ran meanwhile.
std::shared_mutex g_decode_lock;

// The decode of one picture, with `alone` telling whether nothing else decodes meanwhile.
lumivor::Result<EncodedThumb> decode_thumbnail(const fs::path& source, PictureLoader loader, uint32_t longest_side,
                                               uint32_t quality, bool alone, bool& retry_alone) {
    auto failed = [&](std::string text) {
        if (!alone) retry_alone = true;
        return lumivor::fail(std::move(text));
    };

    // Through a source rather than by file name: the library reads "name.jpg[...]" as options.
    auto open_source = [&] {
        return std::unique_ptr<VipsSource, void (*)(VipsSource*)>(vips_source_new_from_file(source.c_str()),
                                                                  [](VipsSource* s) {
                                                                      if (s) g_object_unref(s);
                                                                  });
    };
    auto src = open_source();
    if (!src) return failed(fmt::format("系统解码器打不开这张图（Status={}）", kSystemError));
    // The header alone: the size is known before a single pixel is decoded.
    ImagePtr header(open_with(loader, src.get(), false, 1));
    if (!header) return failed(fmt::format("系统解码器打不开这张图（Status={}）", kGenericError));
    uint32_t w = uint32_t(std::max(header->Xsize, 0));
    uint32_t h = uint32_t(std::max(header->Ysize, 0));
    if (vips_image_get_orientation_swap(header.get())) std::swap(w, h);
    // Progressive JPEG and interlaced PNG are held whole by their decoders; a flag that cannot be read
    // counts as set.
    int interlaced = 0;
    if (vips_image_get_typeof(header.get(), "interlaced") && vips_image_get_int(header.get(), "interlaced", &interlaced))
        interlaced = 1;
    header.reset();
    src.reset();
    if (w == 0 || h == 0) return lumivor::fail("读不到图片尺寸");
    const bool jpeg_or_png = loader == PictureLoader::jpeg || loader == PictureLoader::png;
    const bool in_strips = jpeg_or_png && !interlaced;
    if (const uint64_t limit = in_strips ? kMaxPicturePixels : kMaxBufferedPixels; uint64_t(w) * h > limit)
        return lumivor::fail(fmt::format("{}（{}×{} 像素，上限 {} 百万像素）", kThumbTooLarge, w, h, limit / 1000000));
    // A picture its decoder holds whole is large in memory: one such at a time, however many workers.
    if (!alone && !in_strips && uint64_t(w) * h > kMaxSharedBufferedPixels) {
        retry_alone = true;
        return lumivor::fail(std::string());
    }

    const auto [tw, th] = thumb_target_size(w, h, longest_side);
    // A failing strip inside the library's worker threads does not always fail the pipeline (a PNG
    // whose data ends early can come back "decoded", the missing rows left black); the error text and
    // the warnings it leaves behind are the reliable witnesses, so both must stay clean. (The HEIF
    // reader leaves a harmless "bad seek" error on good files, so only JPEG and PNG, whose decode is
    // a verdict, are held to the error text.) Beside other decodes any trace at all sends the picture
    // back to be decoded alone.
    if (alone) vips_error_clear();
    const uint64_t warnings_before = g_library_warnings.load();
    auto clean_decode = [&] {
        const bool no_error_text = vips_error_buffer()[0] == '\0';
        if (!alone && (g_library_warnings.load() != warnings_before || !no_error_text)) retry_alone = true;
        return g_library_warnings.load() == warnings_before && (!jpeg_or_png || no_error_text);
    };

    // Decoded near the target size (shrink-on-load where the format has it), then brought to it exactly
    // and upright by its EXIF orientation. Any decoder warning fails the decode: a truncated or corrupt
    // picture that a lenient decoder would half-paint in grey is not a decoded picture.
    src = open_source();
    if (!src) return failed(fmt::format("系统解码器打不开这张图（Status={}）", kGenericError));
    const double shrink = std::min(double(w) / double(tw), double(h) / double(th));
    ImagePtr loaded(open_with(loader, src.get(), true, shrink));
    VipsImage* raw = nullptr;
    if (!loaded || vips_thumbnail_image(loaded.get(), &raw, int(tw), "height", int(th), "size", VIPS_SIZE_FORCE, nullptr))
        return failed(fmt::format("系统解码器打不开这张图（Status={}）", kGenericError));
    ImagePtr scaled(raw);
    ImagePtr ready = to_display_bytes(scaled.get());
    if (!ready) return failed(fmt::format("系统解码器打不开这张图（Status={}）", kGenericError));
    size_t size = 0;
    std::unique_ptr<void, GFree> mem(vips_image_write_to_memory(ready.get(), &size));
    const bool clean = mem && clean_decode();
    if (retry_alone) return lumivor::fail(std::string());
    if (!clean) return failed(fmt::format("系统解码器打不开这张图（Status={}）", kGenericError));
    Picture pic;
    pic.width = uint32_t(ready->Xsize);
    pic.height = uint32_t(ready->Ysize);
    pic.bands = uint32_t(ready->Bands);
    const auto* p = static_cast<const uint8_t*>(mem.get());
    pic.pixels.assign(p, p + size);
    mem.reset();
    ready.reset();
    scaled.reset();
    loaded.reset();
    src.reset();
    return encode(pic, w, h, longest_side, quality);
}

lumivor::Result<EncodedThumb> thumbnail(const fs::path& source, PictureLoader loader, uint32_t longest_side,
                                        uint32_t quality, bool side_by_side) {
    bool retry_alone = false;
    if (side_by_side) {
        std::shared_lock shared(g_decode_lock);
        auto r = decode_thumbnail(source, loader, longest_side, quality, false, retry_alone);
        if (!retry_alone) return r;
    }
    std::unique_lock alone(g_decode_lock);
    t_decoding_alone = true;
    vips_error_clear();
    retry_alone = false;
    auto r = decode_thumbnail(source, loader, longest_side, quality, true, retry_alone);
    // What the picture left behind must not make the next side-by-side decodes doubt their own.
    vips_error_clear();
    t_decoding_alone = false;
    return r;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const PictureCodec* salvor_picture_codec() {
    static const PictureCodec codec{start_library, thumbnail, encode};
    return &codec;
}

}  // namespace salvor
