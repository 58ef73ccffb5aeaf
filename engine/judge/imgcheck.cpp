/*
 * Judges one recovered file: takes its name, type and size, checks its bytes for the formats it
 * knows, tries a thumbnail where that makes sense, and records the outcome in a PreviewFile. The
 * extension alone picks the check and the type, so both follow the name and not the content.
 * check_file_integrity drives the work: a read helper supplies the bytes, a format check gives the
 * first verdict, and the thumbnail step may then raise or lower it. tier_name works on the
 * finished record, so it needs status and thumb_source in their final state. Read failures are put
 * into the record's detail, and the status is then unchecked.
 */
#include "engine/judge/imgcheck.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <locale>
#include <memory>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/errortext.h"
#include "base/utf8.h"
#include "engine/base/console.h"
#include "engine/card/sha256.h"
#include "engine/judge/formats.h"
#include "engine/judge/thumbs.h"

namespace salvor {

namespace fs = std::filesystem;

// These names are also the input of status_from_name, so two statuses sharing one name could not
// be told apart when read back. A value outside the enumerators leaves the switch and reads as
// unchecked.
std::string_view status_name(FileStatus s) {
    switch (s) {
    case FileStatus::complete: return "complete";
    case FileStatus::struct_complete: return "struct_complete";
    case FileStatus::truncated: return "truncated";
    case FileStatus::damaged: return "damaged";
    case FileStatus::empty: return "empty";
    case FileStatus::unchecked: return "unchecked";
    case FileStatus::fragment: return "fragment";
    }
    return "unchecked";
}

std::string_view status_text(FileStatus s) {
    switch (s) {
    case FileStatus::complete: return "完整";
    case FileStatus::struct_complete: return "结构完整";
    case FileStatus::truncated: return "截断";
    case FileStatus::damaged: return "损坏";
    case FileStatus::empty: return "空文件";
    case FileStatus::unchecked: return "未检查";
    case FileStatus::fragment: return "无效碎片";
    }
    return "未检查";
}

std::optional<FileStatus> status_from_name(std::string_view name) {
    // The bound is the highest enumerator value tried here. A status added with the value 7 would
    // get a name from status_name but would not be found again until this bound is raised.
    for (uint8_t v = 0; v <= 6; ++v) {
        const auto s = static_cast<FileStatus>(v);
        if (status_name(s) == name) return s;
    }
    return std::nullopt;
}

namespace {

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The number in the type has to match the list. Adding a name without raising it does not compile;
// raising it without adding a name leaves an empty entry, which one_of would match for a file that
// has no extension.
constexpr std::array<std::string_view, 18> kImageExts = {"jpg", "jpe", "png", "bmp", "gif", "tif",
                                                         "raw", "cr2", "nef", "arw", "dng", "jpeg",
                                                         "jfif", "tiff", "webp", "heic", "heif", "avif"};
constexpr std::array<std::string_view, 14> kVideoExts = {"mpg", "mp4", "m4v",  "mov",  "avi", "mts",  "3gp",
                                                         "3g2", "wmv", "mkv", "flv", "mpeg", "m2ts", "webm"};
constexpr std::array<std::string_view, 14> kDocExts = {"doc", "xls", "ppt", "pdf", "txt",  "rtf",  "csv",
                                                       "odt", "ods", "odp", "docx", "xlsx", "pptx", "md"};

}  // namespace

std::string_view file_type_of(std::string_view ext) {
    // Lower-cased here, so callers may pass the extension in either ASCII case. check_kind_of does
    // not do this.
    const std::string e = lumivor::ascii_lower(ext);
    if (one_of(e, kImageExts)) return "image";
    if (one_of(e, kVideoExts)) return "video";
    if (one_of(e, kDocExts)) return "doc";
    return "other";
}

// Gives the recovery tier shown for a file, or nothing for junk, duplicates and fragments, which
// belong to no tier. A JPEG found complete is confirmed even with thumbnails switched off; an MP4
// found struct_complete is only possible until a picture has been taken from it.
std::optional<std::string_view> tier_name(const PreviewFile& f) {
    if (f.junk || f.duplicate_of || f.status == FileStatus::fragment) return std::nullopt;
    const bool has_thumb = f.thumb_source && (*f.thumb_source == "image" || *f.thumb_source == "shell");
    const auto s = static_cast<uint8_t>(f.status);
    // Compares the numeric values of the status, so reordering the enumerators changes the tiers.
    // It comes before the thumbnail tests: a status in this range stays at possible even when a
    // thumbnail exists.
    if (s >= 2 && s <= 4) return "possible";
    if (f.type == "image") return (f.status == FileStatus::complete || has_thumb) ? "confirmed" : "possible";
    return has_thumb ? "confirmed" : "possible";
}

std::string_view tier_text(std::string_view tier) {
    if (tier == "confirmed") return "确定可恢复";
    if (tier == "possible") return "有可能恢复";
    return "";
}

// Expects an extension already in lower case, as extension_of returns it: "JPG" would give
// CheckKind::none. The lists are not those of file_type_of: docx is a doc but is checked as a ZIP,
// and m4a gets the ISO check though its type is other.
CheckKind check_kind_of(std::string_view ext) {
    static constexpr std::array<std::string_view, 4> jpeg = {"jpg", "jpe", "jpeg", "jfif"};
    static constexpr std::array<std::string_view, 11> zip = {"zip", "jar",  "apk",  "odt",  "ods", "odp",
                                                             "cbz", "docx", "xlsx", "pptx", "epub"};
    static constexpr std::array<std::string_view, 6> iso = {"mp4", "m4v", "m4a", "mov", "3gp", "3g2"};
    static constexpr std::array<std::string_view, 3> heif = {"heic", "heif", "avif"};
    if (one_of(ext, jpeg)) return CheckKind::jpeg;
    if (one_of(ext, heif)) return CheckKind::heif;
    if (ext == "png") return CheckKind::png;
    if (one_of(ext, zip)) return CheckKind::zip;
    if (one_of(ext, iso)) return CheckKind::iso;
    return CheckKind::none;
}

namespace {

// The last component of a "/"-separated path, with "." components and trailing separators ignored;
// nothing for "..", the root, or an empty path.
std::optional<std::string_view> last_component(std::string_view rel) {
    std::optional<std::string_view> last;
    size_t i = 0;
    // The condition is <= so that an empty path still makes one round. At the last part j equals
    // the size, so i becomes size + 1 and the loop ends. For "a/./b.jpg/" the parts are a, .,
    // b.jpg and an empty one, which leaves b.jpg.
    while (i <= rel.size()) {
        const size_t j = std::min(rel.find('/', i), rel.size());
        const std::string_view part = rel.substr(i, j - i);
        if (!part.empty() && part != ".") last = part;
        i = j + 1;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

// Lower-cases letters of every script: the extension of a carved file may be anything PhotoRec or a
// renamed product carries. Falls back to ASCII when no UTF-8 locale is installed.
std::string unicode_lower(const std::string& text) {
    // Built once, on the first call, and never freed, so the reference stays usable for the life
    // of the process. A locale that is not installed makes the constructor throw, and the next
    // name is tried.
    static const std::locale* loc = []() -> const std::locale* {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            try {
                return new std::locale(name);
            } catch (const std::exception&) {
            }
        }
        return nullptr;
    }();
    if (!loc) return lumivor::ascii_lower(text);
    const auto& ct = std::use_facet<std::ctype<wchar_t>>(*loc);
    std::string out;
    out.reserve(text.size());
    // `text` is valid UTF-8 here (it went through utf8_lossy), so the decoder can be simple.
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence. For É, bytes C3 89, len is 2, cp starts
        // as 03 and becomes 03 << 6 | 09 = C9; lower-cased it is E9, written back as C3 A9.
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Keeps the inner loop within the string if the last sequence is shorter than its lead
        // byte says.
        if (i + len > text.size()) len = text.size() - i;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += len;
        auto lc = static_cast<uint32_t>(ct.tolower(static_cast<wchar_t>(cp)));
        // A surrogate or a value past the end of Unicode has no UTF-8 form, so the unchanged
        // character is kept.
        if (lc > 0x10FFFF || (lc >= 0xD800 && lc <= 0xDFFF)) lc = cp;
        lumivor::append_utf8(out, lc);
    }
    return out;
}

}  // namespace

std::string extension_of(std::string_view rel) {
    const auto name = last_component(rel);
    if (!name) return "";
    const size_t dot = name->rfind('.');
    // A leading dot marks a hidden name and not an extension, so ".jpg" has none. "a.tar.gz" gives
    // gz, and "photo." gives an empty extension too.
    if (dot == std::string_view::npos || dot == 0) return "";
    return unicode_lower(lumivor::utf8_lossy(name->substr(dot + 1)));
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Reads the file from the start, handing each chunk to `sink`, up to `limit` bytes in all (a file that
// grew after its size was taken is not followed past the limit), and hashes what it read. The digest
// is kept only when the whole file was read. An error text on failure.
template <class Sink>
std::optional<std::string> read_chunks(const fs::path& path, uint64_t limit, std::optional<Digest>& digest,
                                       Sink&& sink) {
    // Cleared so that an errno left by an earlier call is not reported for this fopen; EIO stands
    // in when the library sets none.
    errno = 0;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return lumivor::error_text(errno ? errno : EIO);
    // One buffer per thread for every file: a fresh zeroed megabyte per file costs more than the reads.
    // It is left unfilled, so a worker that only ever reads small photos keeps only their size of it.
    constexpr size_t kChunk = 1 << 20;
    thread_local const std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    Sha256 hash;
    uint64_t total = 0;
    while (total < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - total));
        const size_t got = std::fread(buf.get(), 1, want, f.get());
        if (got > 0) {
            // The span points into the thread's shared buffer, which the next read overwrites, so
            // a sink has to copy what it wants to keep. For the same reason a sink must not call
            // read_chunks itself.
            sink(Bytes(buf.get(), got));
            hash.update(buf.get(), got);
            total += got;
        }
        // fread returns less than asked only at the end of the file or on an error, and ferror
        // tells the two apart. A file of exactly 2 MiB gives two full chunks and then a read of 0
        // bytes, and it is that third round which stores the digest.
        if (got < want) {
            if (std::ferror(f.get())) return lumivor::error_text(errno ? errno : EIO);
            digest = hash.finish();  // end of file
            break;
        }
    }
    return std::nullopt;
}

lumivor::Result<std::vector<uint8_t>> read_whole(const fs::path& path, uint64_t size_hint, std::optional<Digest>& digest) {
    std::vector<uint8_t> data;
    // The size is only a hint for the allocation, capped so that a huge value cannot reserve more
    // than the limit. How much is read is decided by read_chunks.
    data.reserve(static_cast<size_t>(std::min(size_hint, kLargeFileLimit)));
    if (auto e = read_chunks(path, kLargeFileLimit, digest,
                             [&](Bytes chunk) { data.insert(data.end(), chunk.begin(), chunk.end()); }))
        return lumivor::fail(*e);
    return data;
}

// Reads the whole file (so an unreadable spot anywhere shows as a read failure) but keeps only its first
// and last megabyte: that is all the ZIP and ISO checks look at.
lumivor::Result<HeadTail> read_whole_keep_ends(const fs::path& path, std::optional<Digest>& digest) {
    HeadTail ht;
    std::vector<uint8_t> last;  // a window of at most two megabytes ending at the bytes read so far
    const size_t w = static_cast<size_t>(kHeadTailWindow);
    auto sink = [&](Bytes chunk) {
        if (ht.head.size() < w) {
            const size_t take = std::min(w - ht.head.size(), chunk.size());
            ht.head.insert(ht.head.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
        }
        last.insert(last.end(), chunk.begin(), chunk.end());
        // Trimming only past two megabytes saves moving the bytes on every chunk. With 1 MiB
        // chunks, a 5 MiB file brings the buffer to 3 MiB at the third chunk, cut to 1, then to 2,
        // then to 3 again and cut to 1. At least the last megabyte read is always still there.
        if (last.size() > 2 * w) last.erase(last.begin(), last.end() - static_cast<std::ptrdiff_t>(w));
    };
    if (auto e = read_chunks(path, kLargeFileLimit, digest, sink)) return lumivor::fail(*e);
    // A file shorter than the window is kept whole, so for 300 KB head and tail hold the same
    // bytes.
    const size_t keep = std::min(last.size(), w);
    ht.tail.assign(last.end() - static_cast<std::ptrdiff_t>(keep), last.end());
    return ht;
}

// Recognises a full disk by the wording of the error, since only text comes back from the
// thumbnail code. The text is lower-cased first, so new ASCII signs must be written in lower case;
// the Chinese ones are unaffected by that.
bool means_no_space(const std::string& error) {
    static constexpr std::array<std::string_view, 7> signs = {"os error 112", "os error 39", "空间不足", "磁盘空间",
                                                              "disk full",    "no space",    "disk quota"};
    const std::string e = lumivor::ascii_lower(error);
    return std::any_of(signs.begin(), signs.end(), [&](std::string_view s) { return e.find(s) != std::string::npos; });
}

std::string thumb_rel_of(const std::string& rel) { return "thumbs/" + rel + ".jpg"; }

// Decodes a picture whose structure has already passed and writes its thumbnail. Success sets
// decoded and replaces the width and height from the structure check with the decoder's. On
// failure the kind of error decides whether the status changes, and the order of the tests below
// matters.
void picture_thumbnail(PreviewFile& f, const fs::path& full_path, const ThumbPlace& out, const PreviewOptions& opt) {
    const std::string thumb_rel = thumb_rel_of(f.rel);
    const ThumbPlace thumb_path = out.below(thumb_rel);
    const ThumbResult r = thumbnail_from_image(full_path, thumb_path, opt.thumb_size, opt.quality);
    if (r.ok()) {
        f.decoded = true;
        f.width = r->src_width;
        f.height = r->src_height;
        f.thumb = thumb_rel;
        f.thumb_source = "image";
        f.detail = fmt::format("{}；已完整解码并生成缩略图 {}×{}（质量 q{}）", f.detail, r->width, r->height, opt.quality);
        return;
    }
    // Tested before the write failures, so an error that is both gets the message about space. The
    // status stays as the structure check left it.
    if (means_no_space(r.error())) {
        f.detail = fmt::format("{}；缩略图没生成（暂存空间不足），文件本身可能没问题", f.detail);
        return;
    }
    // Only a decode that failed says the picture is damaged: a thumbnail that could not be written
    // (a name too long, a folder without rights) says nothing about it.
    if (r.error().starts_with(kThumbWriteFailed) || r.error().starts_with(kThumbFolderFailed)) {
        f.detail = fmt::format("{}；缩略图没写成（{}），文件本身没问题", f.detail, r.error());
        return;
    }
    // A picture larger than the decoders take is not decoded at all, so nothing is known of its pixels.
    if (r.error().starts_with(kThumbTooLarge)) {
        f.status = FileStatus::unchecked;
        f.detail = fmt::format("{}；{}，未做解码检查", f.detail, r.error());
        return;
    }
    f.status = FileStatus::damaged;
    f.detail = fmt::format("结构标记齐全但系统解码失败：{}", r.error());
}

// Adds a picture to a video's record, first from the previews saved during the scan and otherwise
// by decoding. It never touches the status: the outcome shows only in the thumb fields and in the
// detail, and through thumb_source in the tier.
void video_thumbnail(PreviewFile& f, const fs::path& full_path, const ThumbPlace& out, const PreviewOptions& opt,
                     const fs::path& live_dir, bool live_dir_exists) {
    f.video_thumb_tried = true;
    const std::string thumb_rel = thumb_rel_of(f.rel);
    const ThumbPlace thumb_path = out.below(thumb_rel);

    if (live_dir_exists) {
        std::error_code ec;
        const fs::path live = live_dir / fs::path(f.name + ".jpg");
        const auto st = fs::status(live, ec);
        if (!ec && fs::is_regular_file(st)) {
            const auto len = fs::file_size(live, ec);
            // An empty file is not taken as a preview; the code then goes on to decode the video
            // itself. Errors arrive in ec and lead the same way.
            if (!ec && len > 0) {
                f.thumb = "thumbs-live/" + f.name + ".jpg";
                f.thumb_source = "shell";
                f.video_thumb_ok = true;
                f.video_thumb_reused = true;
                f.detail = fmt::format("{}；已复用扫描时取到的画面预览", f.detail);
                return;
            }
        }
    }

    ThumbResult r = thumbnail_from_shell(full_path, thumb_path, opt.thumb_size, opt.quality);
    bool second = false;
    if (!r.ok()) {
        // One more try after a short pause, so a failing video costs two decoding attempts plus
        // 150 ms. Only the second error reaches the detail.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        r = thumbnail_from_shell(full_path, thumb_path, opt.thumb_size, opt.quality);
        second = true;
    }
    if (r.ok()) {
        f.thumb = thumb_rel;
        f.thumb_source = "shell";
        f.video_thumb_ok = true;
        f.detail = fmt::format("{}；已用系统解码器取出画面预览{}", f.detail, second ? "（第二次取帧成功）" : "");
        return;
    }
    f.detail = fmt::format("{}；系统给不出画面（{}）", f.detail, r.error());
}

}  // namespace

// Runs the steps in a fixed order: name and type, size, structure check, thumbnail. The early
// returns for an unreadable or empty file, and for a picture, ZIP or ISO file that could not be
// read, skip what follows, including the video step at the end.
PreviewFile check_file_integrity(const fs::path& full_path, const std::string& rel, const ThumbPlace& out,
                                 const PreviewOptions& options, const fs::path& live_dir, bool live_dir_exists) {
    PreviewFile f;
    f.rel = rel;
    const auto last = last_component(rel);
    f.name = lumivor::utf8_lossy(last ? *last : std::string_view(rel));
    f.ext = extension_of(rel);
    f.type = std::string(file_type_of(f.ext));
    f.status = FileStatus::unchecked;

    std::error_code ec;
    const uint64_t size = fs::file_size(full_path, ec);
    if (ec) {
        // A file whose length cannot be read is not known to be empty: calling it "0 字节" would hide a
        // possibly intact file behind a verdict nobody checked.
        f.size = 0;
        f.detail = fmt::format("读不到文件信息: {}", lumivor::error_text(ec));
        return f;
    }
    f.size = size;
    if (size == 0) {
        f.status = FileStatus::empty;
        f.detail = "0 字节";
        return f;
    }

    const CheckKind kind = check_kind_of(f.ext);
    if (kind == CheckKind::jpeg || kind == CheckKind::png) {
        if (size > kLargeFileLimit) {
            f.detail = fmt::format("文件过大（{}），未做完整性判定", human_size(size));
            return f;
        }
        auto data = read_whole(full_path, size, f.digest);
        if (!data.ok()) {
            f.detail = "读文件失败: " + data.error();
            return f;
        }
        const CheckResult c = kind == CheckKind::jpeg ? check_jpeg(*data) : check_png(*data);
        data->clear();
        data->shrink_to_fit();  // the decoder reads the file itself; don't hold 96 MiB meanwhile
        f.status = c.status;
        f.detail = c.detail;
        f.width = c.width;
        f.height = c.height;
        // Only a picture found complete is decoded; a truncated or damaged one keeps its verdict
        // and gets no thumbnail.
        if (f.status == FileStatus::complete && !options.no_thumbs) picture_thumbnail(f, full_path, out, options);
    } else if (kind == CheckKind::heif) {
        // Both ways return a HeadTail, but only the first reads the whole file and can fill the
        // digest. Above the limit the digest stays unset.
        auto r = size <= kLargeFileLimit ? read_whole_keep_ends(full_path, f.digest) : read_head_tail(full_path.string(), size);
        if (!r.ok()) {
            f.detail = "读文件失败: " + r.error();
            return f;
        }
        const CheckResult c = check_heif(size, r->head);
        f.status = c.status;
        f.detail = c.detail;
        // Decoded like the other pictures (libheif through the picture decoder): a decodable one is whole.
        if (f.status == FileStatus::struct_complete && !options.no_thumbs) {
            picture_thumbnail(f, full_path, out, options);
            // decoded is set only on success, so a failed decode keeps the status
            // picture_thumbnail chose, and a thumbnail that could not be written leaves
            // struct_complete.
            if (f.decoded) f.status = FileStatus::complete;
        }
    } else if (kind == CheckKind::zip || kind == CheckKind::iso) {
        HeadTail ht;
        if (size <= kLargeFileLimit) {
            auto r = read_whole_keep_ends(full_path, f.digest);
            if (!r.ok()) {
                f.detail = "读文件失败: " + r.error();
                return f;
            }
            ht = std::move(*r);
        } else {
            auto r = read_head_tail(full_path.string(), size);
            if (!r.ok()) {
                f.detail = r.error();
                return f;
            }
            ht = std::move(*r);
        }
        const CheckResult c = kind == CheckKind::zip ? check_zip(size, ht.tail) : check_iso_media(size, ht.head, ht.tail);
        f.status = c.status;
        f.detail = c.detail;
        if (size > kLargeFileLimit) f.detail += "（大文件只校验头尾）";
    } else {
        f.detail = "该类型本期不做完整性判定";
    }

    if (f.type == "video") {
        // These two have no CheckKind, so the branch above only left its "not judged" text, which
        // is replaced here. Only the two ends are read, so no digest is made.
        if (f.ext == "mpg" || f.ext == "mpeg") {
            auto r = read_head_tail(full_path.string(), size);
            if (!r.ok()) {
                f.status = FileStatus::unchecked;
                f.detail = r.error();
            } else {
                MpegVerdict v = check_mpeg_ps(r->head, r->tail, size);
                f.status = v.status;
                f.detail = std::move(v.detail);
            }
        } else if (f.status == FileStatus::damaged && f.detail.find("moov") != std::string::npos) {
            // Depends on the check's detail text containing "moov": rewording that message would
            // leave such files as damaged. As a fragment the file gets no tier and is not handed
            // to the decoder below.
            f.status = FileStatus::fragment;
            f.detail = fmt::format("{}（按无效碎片处理）", f.detail);
        }
        if (!options.no_thumbs && f.status != FileStatus::fragment)
            video_thumbnail(f, full_path, out, options, live_dir, live_dir_exists);
    }
    return f;
}

}  // namespace salvor
