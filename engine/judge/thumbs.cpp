#include "engine/judge/thumbs.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/decimal.h"
#include "base/errortext.h"
#include "base/exitcodes.h"
#include "engine/judge/jpegthumb.h"
#include "engine/judge/picturecodec.h"
#include "platform/blockdev.h"
#include "platform/elevation.h"
#include "platform/exportfs.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/programpart.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

// HRESULT-style codes for the video maker.
constexpr uint32_t kHrTimeout = 0x800705B4;     // the helper ran out of time
constexpr uint32_t kHrUnexpected = 0x8000FFFF;  // the helper died or answered nonsense

// The longest side the frame helper is asked for: a larger thumbnail of a video is made at this size.
constexpr uint32_t kMaxHelperSide = 4096;

uint32_t hr_from_errno(int err) { return 0x80070000u | (uint32_t(err) & 0xFFFFu); }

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

// Each picture's loader is chosen by the file's own signature, never by the library's sniffers: those
// run every loader's probe on the file, some of which open it with far more machinery than a picture
// needs.
using Loader = PictureLoader;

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
lumivor::Result<Loader> check_source(const fs::path& source) {
    std::error_code ec;
    const auto st = fs::status(source, ec);
    if (ec || !fs::exists(st)) return lumivor::fail(fmt::format("系统解码器打不开这张图（Status={}）", kFileNotFound));
    if (!fs::is_regular_file(st)) return lumivor::fail(fmt::format("系统解码器打不开这张图（Status={}）", kInvalidParameter));
    std::FILE* f = std::fopen(source.c_str(), "rb");
    if (!f) {
        const int err = errno;
        return lumivor::fail(fmt::format("系统解码器打不开这张图（Status={}）",
                                         err == EACCES || err == EPERM ? kAccessDenied : kSystemError));
    }
    char head[256];
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const auto loader = loader_for(std::string_view(head, got));
    if (!loader) return lumivor::fail(fmt::format("系统解码器打不开这张图（Status={}）", kUnknownImageFormat));
    return *loader;
}

// A part of the program installed apart from salvor: beside it (a copied tree), in its install folder
// (relative to salvor's), else where the build put it.
std::string program_part(const char* name, const char* from_bindir, const char* built) {
    return platform::installed_or_built(name, {".", from_bindir}, built);
}

std::string frame_helper_path() { return program_part("salvor-frame", SALVOR_FRAME_FROM_BINDIR, SALVOR_FRAME_HELPER); }
std::string picture_helper_path() {
    return program_part("salvor-picture", SALVOR_FRAME_FROM_BINDIR, SALVOR_PICTURE_HELPER);
}

// The picture module, loaded once and kept for good; or why it could not be, in the start-up's words
// with the system's reason after them.
lumivor::Result<const PictureCodec*> load_picture_codec() {
    // Salvor and its decoding helpers, installed in folders of their own, each find it from theirs.
    const std::string path = platform::installed_or_built(
        SALVOR_PICTURES_NAME, {".", SALVOR_PICTURES_FROM_BINDIR, SALVOR_PICTURES_FROM_HELPERS}, SALVOR_PICTURES_MODULE);
    auto broken = [&](std::string_view what, const char* why) {
        return lumivor::fail(fmt::format("GDI+ 初始化失败（Status={}）: 图片组件 {} {}（{}）", kGenericError, path, what,
                                         why ? why : "?"));
    };
    // Lazy binding, as when the library was linked into salvor: its dependencies bind only what a
    // thumbnail calls.
    void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module) return broken("载入失败", ::dlerror());
    const auto entry = reinterpret_cast<PictureCodecEntry>(::dlsym(module, kPictureCodecEntry));
    if (!entry) return broken("不完整", ::dlerror());
    return entry();
}

// The module's table once the library has started; null before gdiplus_startup_once succeeded.
const PictureCodec* g_codec = nullptr;

// Set once several workers make thumbnails; until then every decode runs alone, at once.
std::atomic<bool> g_side_by_side{false};

// A number of a helper's answer, "123" or in hex "1F": no answer of theirs has one of more than 16 digits.
std::optional<uint64_t> parse_number(std::string_view s, int base) {
    if (s.size() > 16) return std::nullopt;
    return lumivor::parse_digits(s, UINT64_MAX, base);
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
    std::call_once(once, [] {
        const auto codec = load_picture_codec();
        if (!codec) {
            outcome = codec.error();
            return;
        }
        outcome = (*codec)->start();
        if (!outcome) g_codec = *codec;
    });
    return outcome;
}

namespace {

// Through a fresh temporary file and a rename: the live preview's readers never see half a thumbnail,
// and a failed write leaves nothing behind. Thumbnails can always be made again, so nothing is forced
// to the device.
ThumbResult write_thumbnail(const lumivor::Result<EncodedThumb>& made, const ThumbPlace& thumb) {
    if (!made) return lumivor::fail(made.error());
    platform::Fd folder;
    std::string name, shown;
    if (int err = open_thumb_folder(thumb, folder, name, shown))
        return lumivor::fail(fmt::format("{} {}: {}", kThumbFolderFailed, shown, lumivor::error_text(err)));
    static std::atomic<unsigned> counter{0};
    // Short and unique within the folder, so even a thumbnail name at the length limit gets one.
    const std::string temp = fmt::format(".thumb-{}-{}.tmp", platform::own_process_id(), counter++);
    // The system's own words travel with the failure, so the inspection can tell a full disk (which
    // says nothing about the picture) from a broken file.
    if (const int err = platform::replace_file_at(folder.get(), temp, name, made->jpeg, false))
        return lumivor::fail(fmt::format("{}（Status={}）: {}", kThumbWriteFailed, kSystemError, lumivor::error_text(err)));
    return made->info;
}

}  // namespace

lumivor::Result<EncodedThumb> encode_thumbnail(const Picture& picture, uint32_t width, uint32_t height,
                                               uint32_t longest_side, uint32_t quality) {
    if (auto err = gdiplus_startup_once()) return lumivor::fail(*err);
    return g_codec->encode(picture, width, height, longest_side, quality);
}

void decode_side_by_side() { g_side_by_side = true; }

namespace {

// The picture module's way, for a source already checked. A module that does not load is reported before
// anything about the file: it says the whole run's pictures will fail, not this one.
ThumbResult thumbnail_through_codec(const fs::path& source, const lumivor::Result<Loader>& loader, const ThumbPlace& thumb,
                                    uint32_t longest_side, uint32_t quality) {
    if (auto err = gdiplus_startup_once()) return lumivor::fail(*err);
    if (!loader) return lumivor::fail(loader.error());
    return write_thumbnail(g_codec->thumbnail(source, *loader, longest_side, quality, g_side_by_side), thumb);
}

}  // namespace

ThumbResult thumbnail_from_image(const fs::path& source, const ThumbPlace& thumb, uint32_t longest_side,
                                 uint32_t quality) {
    return thumbnail_through_codec(source, check_source(source), thumb, longest_side, quality);
}

lumivor::Result<EncodedThumb> live_thumbnail_in_memory(const fs::path& source, uint32_t longest_side, uint32_t quality) {
    const auto loader = check_source(source);
    if (loader && *loader == Loader::jpeg)
        if (auto made = jpeg_thumbnail(source, longest_side, quality)) return std::move(*made);
    if (auto err = gdiplus_startup_once()) return lumivor::fail(*err);
    if (!loader) return lumivor::fail(loader.error());
    return g_codec->thumbnail(source, *loader, longest_side, quality, g_side_by_side);
}

namespace {

// `source` opened for a helper process to read, as a plain file only: 0 or the errno (EINVAL for
// anything that is no plain file, a folder included).
int open_for_helper(const fs::path& source, platform::Fd& file) {
    struct stat st {};
    int err = platform::open_read_only(source.string(), file);
    if (err == 0 && ::fstat(file.get(), &st) != 0) err = errno;
    if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
    return err == EISDIR ? EINVAL : err;
}

// A helper decoding one carved file, handed to it open as its descriptor 3. Root working for a user
// starts it as hers: the file is one she could have written, and the decoders load and run as her from
// the helper's first instruction.
platform::HelperOutcome run_decoder(std::vector<std::string> argv, const platform::Fd& file, uint64_t max_out) {
    platform::SpawnRequest helper;
    helper.argv = std::move(argv);
    helper.inherit_fds = {file.get()};
    helper.as_user = platform::invoking_user();
    return platform::run_helper(std::move(helper), max_out, kVideoFrameTimeoutMs);
}

// The most a decoding helper may write for a thumbnail of `longest_side`: its line and a JPEG, which even
// at the highest quality takes less than four bytes a pixel.
uint64_t helper_answer_bound(uint32_t longest_side) { return 4096 + uint64_t(longest_side) * longest_side * 4; }

// The first line of a decoding helper's answer, without its end; empty when it has no whole line.
std::string_view answer_line(const std::string& out) {
    const size_t eol = out.find('\n');
    return eol == std::string::npos ? std::string_view() : std::string_view(out).substr(0, eol);
}

}  // namespace

int answer_with_thumbnail(const lumivor::Result<EncodedThumb>& made) {
    const std::string line = made ? fmt::format("OK {} {} {} {}\n", made->info.src_width, made->info.src_height,
                                                made->info.width, made->info.height)
                                  : "FAIL " + made.error() + "\n";
    const std::string_view jpeg = made ? std::string_view(made->jpeg) : std::string_view();
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                         std::fwrite(jpeg.data(), 1, jpeg.size(), stdout) == jpeg.size() && std::fflush(stdout) == 0;
    return written && made ? lumivor::kExitDone : lumivor::kExitFailed;
}

namespace {

// The thumbnail in a decoding helper's answer "OK <source width> <source height> <width> <height>\n"
// followed by the JPEG; nothing when the answer is anything else. The helper is hers and the bytes are
// written as they come, never decoded here: they are taken as a JPEG from its start marker to its end
// marker, of a size within `longest_side`, bounded by helper_answer_bound.
std::optional<EncodedThumb> thumbnail_in_answer(const std::string& out, uint32_t longest_side) {
    const std::string_view line = answer_line(out);
    if (!line.starts_with("OK ")) return std::nullopt;
    std::vector<uint64_t> n;
    for (std::string_view rest = line.substr(3); !rest.empty();) {
        const size_t sp = rest.find(' ');
        const auto v = parse_number(rest.substr(0, sp), 10);
        if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
        n.push_back(*v);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    if (n.size() != 4 || n[2] == 0 || n[3] == 0 || n[2] > longest_side || n[3] > longest_side) return std::nullopt;
    const std::string_view jpeg = std::string_view(out).substr(line.size() + 1);
    if (!jpeg.starts_with("\xFF\xD8\xFF") || !jpeg.ends_with("\xFF\xD9")) return std::nullopt;
    return EncodedThumb{ThumbInfo{uint32_t(n[0]), uint32_t(n[1]), uint32_t(n[2]), uint32_t(n[3])}, std::string(jpeg)};
}

// The picture helper's answer: a thumbnail (thumbnail_in_answer), or "FAIL <text>\n". Anything else, or
// a helper killed over its limits, is a picture that did not decode.
lumivor::Result<EncodedThumb> thumbnail_by_picture_helper(const fs::path& source, uint32_t longest_side, uint32_t quality) {
    const std::string not_decoded = fmt::format("系统解码器打不开这张图（Status={}）", kGenericError);
    platform::Fd file;
    if (int err = open_for_helper(source, file); err != 0)
        return lumivor::fail(fmt::format("系统解码器打不开这张图（Status={}）",
                                         err == EACCES || err == EPERM ? kAccessDenied : kInvalidParameter));
    const auto child = run_decoder({picture_helper_path(), std::to_string(longest_side), std::to_string(quality)}, file,
                                   helper_answer_bound(longest_side));
    if (child.spawn_error != 0) return lumivor::fail(fmt::format("系统解码器打不开这张图（Status={}）", kSystemError));
    if (child.timed_out || child.overflow || child.signal != 0) return lumivor::fail(not_decoded);
    if (const std::string_view line = answer_line(child.out); line.starts_with("FAIL "))
        return lumivor::fail(std::string(line.substr(5)));
    if (auto made = thumbnail_in_answer(child.out, longest_side)) return std::move(*made);
    return lumivor::fail(not_decoded);
}

}  // namespace

ThumbResult live_thumbnail_from_image(const fs::path& source, const ThumbPlace& thumb, uint32_t longest_side,
                                      uint32_t quality) {
    // Root working for a user reads carved files, which she could have written, only in a process of hers.
    if (platform::invoking_user()) return write_thumbnail(thumbnail_by_picture_helper(source, longest_side, quality), thumb);
    return write_thumbnail(live_thumbnail_in_memory(source, longest_side, quality), thumb);
}

ThumbResult thumbnail_from_shell(const fs::path& source, const ThumbPlace& thumb, uint32_t longest_side,
                                 uint32_t quality) {
    // The helper gets the file opened here, not its name: it reads only what the engine itself could open.
    platform::Fd file;
    if (int err = open_for_helper(source, file); err != 0)
        return lumivor::fail(fmt::format("系统没给这个文件建条目（HRESULT=0x{:08X}）", hr_from_errno(err)));

    const uint32_t n = longest_side == 0 ? 1 : longest_side > kMaxHelperSide ? kMaxHelperSide : longest_side;
    const auto child = run_decoder(
        {frame_helper_path(), source.string(), std::to_string(n), std::to_string(std::min(quality, 100u))}, file,
        helper_answer_bound(n));
    if (child.spawn_error != 0) return lumivor::fail("系统条目没有缩略图接口");
    if (child.timed_out)
        return lumivor::fail(fmt::format("系统给不出画面（HRESULT=0x{:08X}）", kHrTimeout));
    if (child.overflow) return lumivor::fail(fmt::format("画面转 GDI+ 失败（Status={}）", kOutOfMemory));

    const std::string_view line = answer_line(child.out);
    if (line.starts_with("FAIL ")) return lumivor::fail(std::string(line.substr(5)));
    const size_t sp = line.find(' ');
    const std::string_view kind = line.substr(0, sp);
    if (kind == "NOITEM" || kind == "NOFRAME") {
        const auto code = sp == std::string_view::npos ? std::nullopt : parse_number(line.substr(sp + 1), 16);
        const uint32_t hr = code && *code <= 0xFFFFFFFFu ? uint32_t(*code) : kHrUnexpected;
        if (kind == "NOITEM") return lumivor::fail(fmt::format("系统没给这个文件建条目（HRESULT=0x{:08X}）", hr));
        return lumivor::fail(fmt::format("系统给不出画面（HRESULT=0x{:08X}）", hr));
    }
    // The exit status may be unknown when something else in the process reaped the helper; a complete
    // answer is then still a complete answer.
    if (kind != "OK" || child.signal != 0 || (child.exited && child.exit_code != 0)) {
        // Killed by its memory or CPU limit, crashed inside a decoder, or answered nothing usable.
        return lumivor::fail(fmt::format("系统给不出画面（HRESULT=0x{:08X}）", kHrUnexpected));
    }
    auto made = thumbnail_in_answer(child.out, n);
    if (!made) return lumivor::fail(fmt::format("画面转 GDI+ 失败（Status={}）", kInvalidParameter));
    return write_thumbnail(std::move(*made), thumb);
}

}  // namespace salvor
