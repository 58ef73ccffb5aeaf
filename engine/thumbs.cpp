#include "engine/thumbs.h"

#include <fmt/format.h>
#include <gmodule.h>
#include <vips/vips.h>
// After vips.h, whose types it uses without including them.
#include <vips/vector.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include "engine/jsonutil.h"
#include "platform/exportfs.h"
#include "platform/files.h"
#include "platform/process.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

// The status numbers in the error texts follow the picture-library status codes the texts were first
// written for, so that a number means the same kind of failure wherever it shows.
constexpr int kGenericError = 1;
constexpr int kInvalidParameter = 2;
constexpr int kOutOfMemory = 3;
constexpr int kSystemError = 7;
constexpr int kFileNotFound = 10;
constexpr int kAccessDenied = 12;
constexpr int kUnknownImageFormat = 13;

// HRESULT-style codes for the video maker.
constexpr uint32_t kHrTimeout = 0x800705B4;     // the helper ran out of time
constexpr uint32_t kHrUnexpected = 0x8000FFFF;  // the helper died or answered nonsense

// The largest picture the video helper may hand back is a bit over this longest side.
constexpr uint32_t kMaxHelperSide = 4096;

uint32_t hr_from_errno(int err) { return 0x80070000u | (uint32_t(err) & 0xFFFFu); }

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

// The folder a thumbnail goes into, held open, and its file name there. 0 or the errno; `shown` names the
// folder for the error text.
int open_thumb_folder(const ThumbPlace& thumb, platform::Fd& folder, std::string& name, std::string& shown) {
    if (thumb.folder) {
        const size_t slash = thumb.rel.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : thumb.rel.substr(0, slash);
        name = thumb.rel.substr(slash == std::string::npos ? 0 : slash + 1);
        shown = dir;
        if (name.empty() || name == "." || name == "..") return EINVAL;
        return platform::open_folder_beneath(thumb.folder->get(), dir, true, folder);
    }
    const fs::path parent = thumb.path.parent_path();
    name = thumb.path.filename().string();
    shown = parent.string();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return ec.value();
    }
    return platform::open_folder(parent.empty() ? "." : parent.string(), folder);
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

// The loaders a camera's pictures need. Each is chosen by the file's own signature, never by the
// library's sniffers: those run every loader's probe on the file, some of which open it with far more
// machinery than a picture needs.
enum class Loader { jpeg, png, gif, webp, tiff, heif };

bool brand_is_heif(std::string_view b) {
    static constexpr std::string_view kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                   "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
    return std::find(std::begin(kBrands), std::end(kBrands), b) != std::end(kBrands);
}

// The loader for a file that starts with `head`; nothing when it is none of the six formats.
std::optional<Loader> loader_for(std::string_view head) {
    if (head.starts_with("\xFF\xD8\xFF")) return Loader::jpeg;
    if (head.starts_with("\x89PNG\r\n\x1A\n")) return Loader::png;
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return Loader::gif;
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return Loader::webp;
    if (head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4)))
        return Loader::tiff;
    // HEIF and AVIF: an ftyp box naming a HEIF brand, as major brand or among the compatible ones.
    if (head.size() >= 16 && head.substr(4, 4) == "ftyp") {
        const uint64_t box = uint64_t(uint8_t(head[0])) << 24 | uint64_t(uint8_t(head[1])) << 16 |
                             uint64_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
        const size_t end = size_t(std::min<uint64_t>(box, head.size()));
        if (brand_is_heif(head.substr(8, 4))) return Loader::heif;
        for (size_t at = 16; at + 4 <= end; at += 4)
            if (brand_is_heif(head.substr(at, 4))) return Loader::heif;
    }
    return std::nullopt;
}

// A source we may hand to a decoder: it exists, is readable and is a plain file (a FIFO or a device
// would block or never end), and its signature names one of our loaders.
Result<Loader> check_source(const fs::path& source) {
    std::error_code ec;
    const auto st = fs::status(source, ec);
    if (ec || !fs::exists(st)) return fail(fmt::format("系统解码器打不开这张图（Status={}）", kFileNotFound));
    if (!fs::is_regular_file(st)) return fail(fmt::format("系统解码器打不开这张图（Status={}）", kInvalidParameter));
    std::FILE* f = std::fopen(source.c_str(), "rb");
    if (!f) {
        const int err = errno;
        return fail(fmt::format("系统解码器打不开这张图（Status={}）",
                                err == EACCES || err == EPERM ? kAccessDenied : kSystemError));
    }
    char head[256];
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const auto loader = loader_for(std::string_view(head, got));
    if (!loader) return fail(fmt::format("系统解码器打不开这张图（Status={}）", kUnknownImageFormat));
    return *loader;
}

// Opens `src` with its loader, lazily: only the header is read until pixels are asked for. With
// `decode`, any decoder warning fails the decode, and a JPEG or WebP is shrunk while it is decoded
// (`shrink` is how many times smaller than the picture the thumbnail is).
VipsImage* open_with(Loader loader, VipsSource* src, bool decode, double shrink) {
    VipsImage* out = nullptr;
    const VipsFailOn fail_on = decode ? VIPS_FAIL_ON_WARNING : VIPS_FAIL_ON_NONE;
    const VipsAccess seq = VIPS_ACCESS_SEQUENTIAL;
    int rc = -1;
    switch (loader) {
        case Loader::jpeg: {
            // A block shrink sharpens: like the library's own thumbnailer, leave at least a factor of two
            // for the final resize.
            const int by = !decode ? 1 : shrink >= 16 ? 8 : shrink >= 8 ? 4 : shrink >= 4 ? 2 : 1;
            rc = vips_jpegload_source(src, &out, "access", seq, "fail_on", fail_on, "shrink", by, nullptr);
            break;
        }
        case Loader::webp:
            rc = vips_webpload_source(src, &out, "access", seq, "fail_on", fail_on, "scale",
                                      decode && shrink > 1 ? 1.0 / shrink : 1.0, nullptr);
            break;
        case Loader::png: rc = vips_pngload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr); break;
        case Loader::gif: rc = vips_gifload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr); break;
        case Loader::tiff: rc = vips_tiffload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr); break;
        case Loader::heif: rc = vips_heifload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr); break;
    }
    if (rc != 0 && out) {
        g_object_unref(out);
        out = nullptr;
    }
    return out;
}

std::string frame_helper_path() {
    if (auto dir = platform::own_program_dir()) {
        for (const fs::path& candidate : {*dir / "salvor-frame", *dir / SALVOR_FRAME_FROM_BINDIR / "salvor-frame"}) {
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate.lexically_normal().string();
        }
    }
#ifdef SALVOR_FRAME_HELPER
    return SALVOR_FRAME_HELPER;
#else
    return "salvor-frame";
#endif
}

// "123" as an unsigned number with no sign, blank or overflow.
std::optional<uint64_t> parse_number(std::string_view s, int base) {
    if (s.empty() || s.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return std::nullopt;
        v = v * uint64_t(base) + uint64_t(d);
    }
    return v;
}

}  // namespace

ThumbPlace::ThumbPlace(const fs::path& path) : path(path) {}

ThumbPlace::ThumbPlace(std::shared_ptr<const platform::Fd> folder, std::string rel)
    : folder(std::move(folder)), rel(std::move(rel)) {}

ThumbPlace ThumbPlace::below(const std::string& more) const {
    if (!folder) return ThumbPlace(path / fs::path(more));
    return ThumbPlace(folder, rel.empty() ? more : rel + "/" + more);
}

void load_only_our_picture_modules() {
    // The library looks for its modules beneath this folder; nothing can ever be beneath a device node.
    // A folder the user chose is left alone.
    ::setenv("VIPSHOME", "/dev/null", 0);
}

std::optional<std::string> gdiplus_startup_once() {
    static std::once_flag once;
    static std::optional<std::string> outcome;
    std::call_once(once, [] { outcome = start_library(); });
    return outcome;
}

ThumbResult make_thumbnail(const Picture& picture, uint32_t width, uint32_t height, const ThumbPlace& thumb,
                           uint32_t longest_side, uint32_t quality) {
    if (auto err = gdiplus_startup_once()) return fail(*err);
    const auto [tw, th] = thumb_target_size(width, height, longest_side);
    const uint64_t expected = uint64_t(picture.width) * picture.height * picture.bands;
    if (picture.width == 0 || picture.height == 0 || picture.bands < 1 || picture.bands > 4 ||
        picture.pixels.size() != expected || picture.width > VIPS_MAX_COORD || picture.height > VIPS_MAX_COORD)
        return fail(fmt::format("创建缩略图画布失败（Status={}）", kInvalidParameter));

    ImagePtr img(vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(), int(picture.width),
                                            int(picture.height), int(picture.bands), VIPS_FORMAT_UCHAR));
    if (!img) {
        clear_vips_error();
        return fail(fmt::format("创建缩略图画布失败（Status={}）", kOutOfMemory));
    }
    img->Type = picture.bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;

    auto draw_failed = [] {
        clear_vips_error();
        return fail(fmt::format("缩放绘制失败（Status={}）", kGenericError));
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

    platform::Fd folder;
    std::string name, shown;
    if (int err = open_thumb_folder(thumb, folder, name, shown))
        return fail(fmt::format("{} {}: {}", kThumbFolderFailed, shown, error_text(err)));

    const int q = quality == 0 ? 1 : quality > 100 ? 100 : int(quality);
    void* buf = nullptr;
    size_t len = 0;
    if (vips_jpegsave_buffer(img.get(), &buf, &len, "Q", q, "strip", TRUE, nullptr)) {
        clear_vips_error();
        return fail(fmt::format("{}（Status={}）", kThumbWriteFailed, kGenericError));
    }
    std::unique_ptr<void, GFree> hold(buf);
    // Through a fresh temporary file and a rename: the live preview's readers never see half a
    // thumbnail, and a failed write leaves nothing behind. Thumbnails can always be made again, so
    // nothing is forced to the device.
    static std::atomic<unsigned> counter{0};
    // Short and unique within the folder, so even a thumbnail name at the length limit gets one.
    const std::string temp = fmt::format(".thumb-{}-{}.tmp", platform::own_process_id(), counter++);
    // The system's own words travel with the failure, so the inspection can tell a full disk (which
    // says nothing about the picture) from a broken file.
    if (const auto ec = platform::replace_file_at(folder.get(), temp, name,
                                                  std::string_view(static_cast<const char*>(buf), len), false))
        return fail(fmt::format("{}（Status={}）: {}", kThumbWriteFailed, kSystemError, error_text(ec)));
    return ThumbInfo{width, height, tw, th};
}

namespace {
// Set once several workers make thumbnails; until then every decode runs alone, at once.
std::atomic<bool> g_side_by_side{false};
}  // namespace

void decode_side_by_side() {
    if (gdiplus_startup_once()) return;
    g_side_by_side = true;
}

namespace {

// Decodes run side by side under the shared side of this lock. The library's error text and warning
// count are one for the whole process, so a decode that saw either, or failed, cannot tell whether they
// were its own: it is done again alone, under the exclusive side, where the witnesses are its own, just
// as with one worker. A clean decode is clean whoever else ran meanwhile.
std::shared_mutex g_decode_lock;

// The decode of one picture, with `alone` telling whether nothing else decodes meanwhile.
ThumbResult decode_thumbnail(const fs::path& source, Loader loader, const ThumbPlace& thumb, uint32_t longest_side,
                             uint32_t quality, bool alone, bool& retry_alone) {
    auto failed = [&](std::string text) {
        if (!alone) retry_alone = true;
        return fail(std::move(text));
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
    if (w == 0 || h == 0) return fail("读不到图片尺寸");
    const bool jpeg_or_png = loader == Loader::jpeg || loader == Loader::png;
    const bool in_strips = jpeg_or_png && !interlaced;
    if (const uint64_t limit = in_strips ? kMaxPicturePixels : kMaxBufferedPixels; uint64_t(w) * h > limit)
        return fail(fmt::format("{}（{}×{} 像素，上限 {} 百万像素）", kThumbTooLarge, w, h, limit / 1000000));
    // A picture its decoder holds whole is large in memory: one such at a time, however many workers.
    if (!alone && !in_strips && uint64_t(w) * h > kMaxSharedBufferedPixels) {
        retry_alone = true;
        return fail(std::string());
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
    if (retry_alone) return fail(std::string());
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
    return make_thumbnail(pic, w, h, thumb, longest_side, quality);
}

}  // namespace

ThumbResult thumbnail_from_image(const fs::path& source, const ThumbPlace& thumb, uint32_t longest_side,
                                 uint32_t quality) {
    if (auto err = gdiplus_startup_once()) return fail(*err);
    const auto loader = check_source(source);
    if (!loader) return fail(loader.error());
    bool retry_alone = false;
    if (g_side_by_side) {
        std::shared_lock side_by_side(g_decode_lock);
        auto r = decode_thumbnail(source, *loader, thumb, longest_side, quality, false, retry_alone);
        if (!retry_alone) return r;
    }
    std::unique_lock alone(g_decode_lock);
    t_decoding_alone = true;
    vips_error_clear();
    retry_alone = false;
    auto r = decode_thumbnail(source, *loader, thumb, longest_side, quality, true, retry_alone);
    // What the picture left behind must not make the next side-by-side decodes doubt their own.
    vips_error_clear();
    t_decoding_alone = false;
    return r;
}

ThumbResult thumbnail_from_shell(const fs::path& source, const ThumbPlace& thumb, uint32_t longest_side,
                                 uint32_t quality) {
    if (auto err = gdiplus_startup_once()) return fail(*err);
    std::error_code ec;
    const auto st = fs::status(source, ec);
    if (ec || !fs::exists(st)) {
        const int err = ec ? ec.value() : ENOENT;
        return fail(fmt::format("系统没给这个文件建条目（HRESULT=0x{:08X}）", hr_from_errno(err)));
    }
    if (!fs::is_regular_file(st))
        return fail(fmt::format("系统没给这个文件建条目（HRESULT=0x{:08X}）", hr_from_errno(EINVAL)));

    const uint32_t n = longest_side == 0 ? 1 : longest_side > kMaxHelperSide ? kMaxHelperSide : longest_side;
    const uint64_t max_out = 64 + uint64_t(n) * n * 3;
    const auto child = platform::run_helper({frame_helper_path(), source.string(), std::to_string(n)}, max_out,
                                            kVideoFrameTimeoutMs);
    if (child.spawn_error != 0) return fail("系统条目没有缩略图接口");
    if (child.timed_out)
        return fail(fmt::format("系统给不出画面（HRESULT=0x{:08X}）", kHrTimeout));
    if (child.overflow) return fail(fmt::format("画面转 GDI+ 失败（Status={}）", kOutOfMemory));

    const std::string& out = child.out;
    const size_t eol = out.find('\n');
    const std::string_view line = eol == std::string::npos ? std::string_view() : std::string_view(out).substr(0, eol);
    auto word = [&](size_t i) -> std::string_view {
        size_t pos = 0;
        for (size_t k = 0; k < i; ++k) {
            pos = line.find(' ', pos);
            if (pos == std::string_view::npos) return {};
            ++pos;
        }
        return line.substr(pos, line.find(' ', pos) - pos);
    };
    if (word(0) == "NOITEM" || word(0) == "NOFRAME") {
        const auto code = parse_number(word(1), 16);
        const uint32_t hr = code && *code <= 0xFFFFFFFFu ? uint32_t(*code) : kHrUnexpected;
        if (word(0) == "NOITEM") return fail(fmt::format("系统没给这个文件建条目（HRESULT=0x{:08X}）", hr));
        return fail(fmt::format("系统给不出画面（HRESULT=0x{:08X}）", hr));
    }
    // The exit status may be unknown when something else in the process reaped the helper; a complete
    // answer of the exact length is then still a complete answer.
    if (word(0) != "OK" || child.signal != 0 || (child.exited && child.exit_code != 0)) {
        // Killed by its memory or CPU limit, crashed inside a decoder, or answered nothing usable.
        return fail(fmt::format("系统给不出画面（HRESULT=0x{:08X}）", kHrUnexpected));
    }
    const auto w = parse_number(word(1), 10);
    const auto h = parse_number(word(2), 10);
    if (!w || !h) return fail(fmt::format("画面转 GDI+ 失败（Status={}）", kInvalidParameter));
    if (*w == 0 || *h == 0) return fail("系统缩略图尺寸为 0");
    if (*w > kMaxHelperSide * 4 || *h > kMaxHelperSide * 4 || out.size() - eol - 1 != *w * *h * 3)
        return fail(fmt::format("画面转 GDI+ 失败（Status={}）", kInvalidParameter));

    Picture pic;
    pic.width = uint32_t(*w);
    pic.height = uint32_t(*h);
    pic.bands = 3;
    pic.pixels.assign(out.begin() + std::ptrdiff_t(eol + 1), out.end());
    return make_thumbnail(pic, pic.width, pic.height, thumb, longest_side, quality);
}

}  // namespace salvor
