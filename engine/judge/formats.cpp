/*
 * Judges from a file's bytes whether it is whole, cut off, damaged or a mere fragment, and
 * explains the finding in a detail text. JPEG and PNG are walked from the first marker or chunk to
 * the closing one and need the whole file in one span. ZIP, ISO media, HEIF and MPEG program
 * streams are judged by landmarks in a head or tail window, which read_head_tail can supply. The
 * checks return at the first finding that settles the matter, decode no image or video data, and
 * share no state apart from a constant CRC table.
 */
#include "engine/judge/formats.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <fmt/format.h>

#include "base/errortext.h"
#include "base/utf8.h"

namespace salvor {

namespace {

// Leaves width and height at 0; the JPEG and PNG checks build their result directly when they have
// a size to report.
CheckResult verdict(FileStatus s, std::string detail) { return CheckResult{s, std::move(detail), 0, 0}; }

// Neither this nor be32 checks bounds: the caller must have made sure that all bytes from pos on
// exist.
uint32_t be16(Bytes b, size_t pos) { return (uint32_t{b[pos]} << 8) | b[pos + 1]; }

uint32_t be32(Bytes b, size_t pos) {
    return (uint32_t{b[pos]} << 24) | (uint32_t{b[pos + 1]} << 16) | (uint32_t{b[pos + 2]} << 8) | b[pos + 3];
}

// C4, C8 and CC are missing from the range on purpose: in JPEG they are the Huffman table, a
// reserved code and the arithmetic coding table, and reading dimensions from them would give
// nonsense.
bool is_frame_header(uint8_t m) {
    switch (m) {
    case 0xC0: case 0xC1: case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
    case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
        return true;
    default:
        return false;
    }
}

bool is_rst(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// CRC-32 as PNG uses it (reflected polynomial EDB88320, initial FFFFFFFF, final inversion).
const std::array<uint32_t, 256>& crc_table() {
    // A function-local static: built on the first call, and initialized once even if several
    // threads arrive together.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// An empty span gives 0, as the initial value and the final inversion cancel out. The four bytes
// "IEND" give AE426082, the CRC that closes a normal PNG.
uint32_t crc32(Bytes data) {
    const auto& t = crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t byte : data) c = t[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

bool has_at(Bytes b, size_t pos, std::string_view pattern) {
    // pos is compared first, so the subtraction cannot wrap; adding pos and the pattern length
    // could.
    return pos <= b.size() && b.size() - pos >= pattern.size() &&
           std::memcmp(b.data() + pos, pattern.data(), pattern.size()) == 0;
}

bool contains(Bytes b, std::string_view pattern) {
    return std::search(b.begin(), b.end(), pattern.begin(), pattern.end(),
                       [](uint8_t x, char y) { return x == static_cast<uint8_t>(y); }) != b.end();
}

// The first start of `code` (00 00 01 code) at a position 0..len-4, scanning forwards.
std::optional<size_t> find_start_code(Bytes b, uint8_t code) {
    if (b.size() < 4) return std::nullopt;
    for (size_t i = 0; i + 4 <= b.size(); ++i) {
        if (b[i + 2] > 1) {
            // No start code can begin at i, i+1 or i+2 when this byte is neither 0 nor 1.
            i += 2;
            // Together with the loop's own ++i this moves on three bytes.
            continue;
        }
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) return i;
    }
    return std::nullopt;
}

std::optional<size_t> rfind_start_code(Bytes b, uint8_t code) {
    if (b.size() < 4) return std::nullopt;
    // Starts one past the last possible position because i-- lowers it before the body runs: with
    // 4 bytes i begins at 1 and position 0 is tested.
    for (size_t i = b.size() - 4 + 1; i-- > 0;) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) return i;
    }
    return std::nullopt;
}

uint64_t count_start_codes(Bytes b, uint8_t code) {
    uint64_t count = 0;
    size_t i = 0;
    while (b.size() >= 4 && i + 4 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) {
            ++count;
            // A counted code is stepped over whole, so matches cannot overlap: 00 00 01 00 00 01
            // 00 counts once for code 00, although a second match begins at its fourth byte.
            i += 4;
        } else {
            ++i;
        }
    }
    return count;
}

}  // namespace

CheckResult check_jpeg(Bytes b) {
    const size_t n = b.size();
    if (n == 0) return verdict(FileStatus::empty, "0 字节");
    if (n < 4) return verdict(FileStatus::truncated, "文件只有几个字节，连 SOI 头都不完整");
    if (b[0] != 0xFF || b[1] != 0xD8) return verdict(FileStatus::damaged, "开头不是 JPEG 的 SOI 标记（FF D8）");

    // At the top of each turn pos must stand on the FF that opens a marker; every branch below
    // restores this or returns.
    size_t pos = 2;
    bool frame_seen = false;
    uint64_t scans = 0;
    uint32_t width = 0, height = 0;
    while (pos < n) {
        if (b[pos] != 0xFF)
            return verdict(FileStatus::damaged, fmt::format("偏移 {} 处缺少标记前缀 0xFF，标记段链断裂", pos));
        while (pos < n && b[pos] == 0xFF) ++pos;
        if (pos >= n) return verdict(FileStatus::truncated, "文件停在标记前缀处，数据被截断");
        // Any number of FF bytes may precede a marker as fill. pos is now on the code byte, so a
        // segment's length field starts at pos + 1.
        const uint8_t m = b[pos];
        // These markers stand alone; reading a length after them would misjudge the bytes that
        // follow.
        if (m == 0x01 || is_rst(m)) {
            ++pos;
            continue;  // the loop condition ends the walk when this was the last byte
        }
        if (m == 0xD8) return verdict(FileStatus::damaged, "出现了重复的 SOI 标记（文件拼接过或损坏）");
        if (m == 0xD9) {
            // Reaching the end marker settles the result, and bytes after it are not looked at.
            // Without a frame header there is no image size, so the file does not count as
            // complete.
            if (!frame_seen) return verdict(FileStatus::damaged, "遇到 EOI 但全程没找到 SOF 帧头（尺寸缺失）");
            return CheckResult{FileStatus::complete, fmt::format("SOI/EOI 齐全，{} 个扫描段", scans), width, height};
        }
        if (m == 0x00) return verdict(FileStatus::damaged, "出现了非法的 0x00 标记（截断痕迹）");
        // Three bytes are needed: the code itself and the two length bytes.
        if (n - pos < 3) return verdict(FileStatus::truncated, "段长度字段在文件尾之前就断了");
        const size_t len = be16(b, pos + 1);
        if (len < 2) return verdict(FileStatus::damaged, fmt::format("标记 FF{:02X} 的段长度非法（{}）", m, len));
        // The length counts its own two bytes but not the marker. For FF E0 00 10 right after SOI,
        // pos is 3 and len 16, so next is 20, where the following FF is due.
        const size_t next = pos + len + 1;
        if (next > n)
            return verdict(FileStatus::truncated,
                           fmt::format("标记 FF{:02X} 的段数据超出文件尾（需 {} 字节，只剩 {}）", m, len, n - pos - 1));
        if (is_frame_header(m)) {
            // Eight covers the length field, precision, height, width and component count, which
            // keeps the reads up to pos + 7 inside the segment. Height is stored before width.
            if (len < 8) return verdict(FileStatus::damaged, "SOF 段长度不足，无法读取图像尺寸");
            height = be16(b, pos + 4);
            width = be16(b, pos + 6);
            frame_seen = true;
            pos = next;
        } else if (m == 0xDA) {
            ++scans;
            // Entropy-coded data: FF 00 (a stuffed FF) and FF D0..D7 (restart markers) belong to it;
            // any other FF pair is the next marker.
            if (next + 1 >= n) return verdict(FileStatus::truncated, "压缩图像数据在 EOI 之前就断了（截断）");
            // The scan data has no length field, so its end is found by searching for the next
            // real marker.
            size_t j = next;
            for (;;) {
                if (j + 1 >= n) return verdict(FileStatus::truncated, "压缩图像数据在 EOI 之前就断了（截断）");
                if (b[j] == 0xFF) {
                    const uint8_t c = b[j + 1];
                    if (c == 0x00 || is_rst(c)) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // pos is back on an FF, so the outer loop reads that marker; further scans, as in
            // progressive files, are counted the same way.
            pos = j;
        } else {
            pos = next;
        }
    }
    // Reached when the last segment or lone marker ends exactly at the end of the file.
    return verdict(FileStatus::truncated, "文件在 JPEG 结束标记 EOI 之前就断了（数据被截断）");
}

CheckResult check_png(Bytes b) {
    static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr std::string_view kNoIend = "缺少 IEND 结束块（块链整齐但收尾块丢失）";
    const size_t n = b.size();
    if (n == 0) return verdict(FileStatus::empty, "0 字节");
    if (n < 8) return verdict(FileStatus::truncated, "文件不足 8 字节，PNG 签名不完整");
    if (std::memcmp(b.data(), kSignature, 8) != 0) return verdict(FileStatus::damaged, "8 字节 PNG 签名不匹配");
    // 8 to 15 bytes hold the signature but no full chunk header, which would break the loop's
    // invariant.
    if (n < 16) return verdict(FileStatus::damaged, std::string(kNoIend));

    size_t pos = 8;
    uint64_t count = 0;
    bool idat_seen = false;
    uint32_t width = 0, height = 0;
    // Invariant: at least 8 bytes (length and type) remain at pos.
    for (;;) {
        // PNG limits a chunk length to 31 bits, so a set top bit cannot belong to a valid length.
        if (b[pos] & 0x80) return verdict(FileStatus::damaged, fmt::format("偏移 {} 处的块长度非法", pos));
        const uint64_t length = be32(b, pos);
        const std::string_view type_bytes(reinterpret_cast<const char*>(b.data() + pos + 4), 4);
        // The 12 extra bytes are length, type and CRC. IHDR at pos 8 with length 13 ends at 33.
        // The sum is 64-bit, so a huge length cannot wrap and slip past the test below.
        const uint64_t end = pos + length + 12;
        if (end > n)
            return verdict(FileStatus::truncated, fmt::format("{} 块的数据越过文件尾（截断）", lumivor::utf8_lossy(type_bytes)));
        const uint32_t stored = be32(b, pos + 8 + length);
        // The CRC covers type and data but not the length field, hence the start at pos + 4.
        const uint32_t computed = crc32(b.subspan(pos + 4, length + 4));
        if (stored != computed)
            return verdict(FileStatus::damaged, fmt::format("{} 块 CRC 校验失败（应为 {:08X}，实际 {:08X}）",
                                                            lumivor::utf8_lossy(type_bytes), stored, computed));
        // Checked after the CRC, so a first chunk with corrupt bytes is reported as a CRC failure,
        // not as a wrong type.
        if (count == 0 && type_bytes != "IHDR") return verdict(FileStatus::damaged, "第一个块不是 IHDR");
        if (type_bytes == "IHDR") {
            if (length != 13) return verdict(FileStatus::damaged, "IHDR 块长度不是 13");
            width = be32(b, pos + 8);
            height = be32(b, pos + 12);
        } else if (type_bytes == "IDAT") {
            idat_seen = true;
        } else if (type_bytes == "IEND") {
            if (!idat_seen) return verdict(FileStatus::damaged, "缺少 IDAT 图像数据块（没有像素数据）");
            // count + 1 because IEND itself has not been counted yet. Whatever follows IEND is not
            // examined.
            return CheckResult{FileStatus::complete,
                               fmt::format("签名/IHDR/IDAT/IEND 齐全，{} 个块 CRC 全通过", count + 1), width, height};
        }
        ++count;
        pos = static_cast<size_t>(end);
        // Keeps the invariant for the next turn: fewer than 8 bytes cannot hold another chunk
        // header, and IEND has not been seen.
        if (n - pos < 8) return verdict(FileStatus::damaged, std::string(kNoIend));
    }
}

CheckResult check_zip(uint64_t size, Bytes tail) {
    if (size < 22) return verdict(FileStatus::truncated, "文件小于 ZIP 最小结构（22 字节）");
    // The file is long enough but its tail was not supplied, so no judgement is made instead of
    // calling it damaged.
    if (tail.size() < 22) return verdict(FileStatus::unchecked, "读不到文件尾部，放弃判定");
    // Searches backwards because a comment of variable length may follow the record. It starts 22
    // bytes before the end, the record's size without a comment. A match gives struct_complete,
    // not complete, since the archive's entries are not read.
    for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
        if (tail[i] == 0x50 && tail[i + 1] == 0x4B && tail[i + 2] == 0x05 && tail[i + 3] == 0x06) {
            return verdict(FileStatus::struct_complete, size <= kLargeFileLimit
                                                            ? "找到 ZIP 中央目录结束记录（EOCD）"
                                                            : "文件尾部找到 ZIP 中央目录结束记录（EOCD）");
        }
    }
    return verdict(FileStatus::damaged, "找不到 ZIP 中央目录结束记录（EOCD），压缩包结构不完整");
}

CheckResult check_iso_media(uint64_t size, Bytes head, Bytes tail) {
    if (size < 16) return verdict(FileStatus::truncated, "文件过短，连第一个盒子都不完整");
    const bool ftyp = (head.size() >= 8 && has_at(head, 4, "ftyp")) || (head.size() >= 12 && has_at(head, 8, "ftyp"));
    if (!ftyp) return verdict(FileStatus::damaged, "文件头找不到 ftyp 文件类型盒");
    // A byte search instead of a walk over the boxes: the index may lie at either end of the file,
    // and a tail window can begin in the middle of a box, with no header to start from.
    if (contains(head, "moov") || (tail.size() >= 4 && contains(tail, "moov")))
        return verdict(FileStatus::struct_complete, "ftyp 与 moov 盒齐全");
    return verdict(FileStatus::damaged, size <= kLargeFileLimit
                                            ? "找不到 moov 索引盒（视频/照片索引丢失，播放器打不开）"
                                            : "文件头 1MB 与尾部 1MB 内都找不到 moov 索引盒（索引可能已丢失）");
}

CheckResult check_heif(uint64_t size, Bytes head) {
    if (size < 16 || head.size() < 16) return verdict(FileStatus::truncated, "文件过短，连第一个盒子都不完整");
    if (!has_at(head, 4, "ftyp")) return verdict(FileStatus::damaged, "文件头找不到 ftyp 文件类型盒");
    bool meta = false, mdat = false, cut = false;
    uint64_t at = 0;
    // Box headers only: a box that runs past what was read still names its type.
    while (at + 8 <= head.size() && at < size) {
        uint64_t box = uint64_t(head[at]) << 24 | uint64_t(head[at + 1]) << 16 | uint64_t(head[at + 2]) << 8 | head[at + 3];
        const std::string_view type(reinterpret_cast<const char*>(head.data() + at + 4), 4);
        // The type is noted before the length is judged, so an mdat that is cut short is reported
        // as cut, not as missing.
        if (type == "meta") meta = true;
        if (type == "mdat") mdat = true;
        // Length 1 means that the real length follows the type as 64 bits; 0 means that the box
        // runs to the end of the file.
        if (box == 1) {
            if (at + 16 > head.size()) break;
            box = 0;
            for (int i = 0; i < 8; ++i) box = box << 8 | head[at + 8 + i];
        } else if (box == 0) {
            break;  // runs to the end of the file
        }
        // A box is at least as long as its 8-byte header. Without this test a 64-bit length of 0
        // would keep `at` in place and the loop would not end.
        if (box < 8) break;
        // Measured against the real file size, not the window. In a file of 1000 bytes, a box at
        // 324 that claims 700 exceeds the remaining 676 and counts as cut. `at` is below size
        // here, so the subtraction cannot wrap.
        if (box > size - at) {
            cut = true;
            break;
        }
        // May move past the window, which ends the loop; boxes from there on are not seen.
        at += box;
    }
    // A missing index comes first because it outweighs the other two findings: without it the
    // image data cannot be located.
    if (!meta) return verdict(FileStatus::damaged, "找不到 meta 索引盒（照片索引丢失，看图软件打不开）");
    if (!mdat) return verdict(FileStatus::truncated, "找不到 mdat 数据盒（照片数据不完整）");
    if (cut) return verdict(FileStatus::truncated, "最后一个盒子比文件还长（文件被截断，照片数据不完整）");
    return verdict(FileStatus::struct_complete, "ftyp、meta 与 mdat 盒齐全");
}

std::optional<uint64_t> mpeg_timestamp(Bytes b, size_t pos) {
    // Nine bytes: the 4-byte pack start code and the 5 bytes read for the clock.
    if (pos > b.size() || b.size() - pos < 9) return std::nullopt;
    if (b[pos] != 0 || b[pos + 1] != 0 || b[pos + 2] != 1 || b[pos + 3] != 0xBA) return std::nullopt;
    const uint64_t c = b[pos + 4], b5 = b[pos + 5], b6 = b[pos + 6], b7 = b[pos + 7], b8 = b[pos + 8];
    // MPEG-1 layout, marked by the top bits 0010. The 33-bit clock is spread over five bytes with
    // marker bits between them: 21 00 05 BF 21 gives 2 << 15 | 191 << 7 | 16 = 90000, one second
    // at 90 kHz.
    if ((c & 0xF0) == 0x20)
        return ((c >> 1) & 7) << 30 | b5 << 22 | (b6 >> 1) << 15 | b7 << 7 | b8 >> 1;
    // MPEG-2 layout, marked by the top bits 01. The marker bits sit elsewhere, and the finer clock
    // extension is ignored, so both layouts return 90 kHz units.
    if (c >= 0x40 && c <= 0x7F)
        return ((c >> 3) & 7) << 30 | (c & 3) << 28 | b5 << 20 | (b6 >> 3) << 15 | (b6 & 3) << 13 | b7 << 5 | b8 >> 3;
    return std::nullopt;
}

std::string short_duration_text() { return "不足 0.1 秒"; }

MpegVerdict check_mpeg_ps(Bytes head, Bytes tail, uint64_t size) {
    static constexpr uint8_t kPack = 0xBA, kSequence = 0xB3, kPicture = 0x00, kProgramEnd = 0xB9;
    static constexpr std::string_view kNoHeader = "前 1MB 里找不到 MPEG 视频头，只是数据残片";
    if (size == 0 || (head.empty() && tail.empty())) return {FileStatus::empty, "0 字节"};
    if (head.size() < 4) return {FileStatus::fragment, std::string(kNoHeader)};

    const auto first_pack = find_start_code(head, kPack);
    const bool sequence = find_start_code(head, kSequence).has_value();
    // The header tests come in this order so that the detail names what is missing: only the pack
    // header found, neither found, or only the sequence header found.
    if (!sequence && first_pack) return {FileStatus::fragment, "只有 pack 头，缺少 sequence 视频头（播放器打不开）"};
    if (!sequence) return {FileStatus::fragment, std::string(kNoHeader)};
    if (!first_pack) return {FileStatus::fragment, "只有 sequence 头，缺少 pack 包头（流不完整）"};

    // Counted in the head window alone, so for a longer file this is the number of visible frames,
    // not the total.
    const uint64_t frames = count_start_codes(head, kPicture);
    const auto first = mpeg_timestamp(head, *first_pack);
    std::optional<double> duration;
    bool end_code = false;
    if (tail.size() >= 4) {
        if (const auto last_pack = rfind_start_code(tail, kPack)) {
            const auto last = mpeg_timestamp(tail, *last_pack);
            // A clock that runs backwards leaves the duration unknown; the unsigned subtraction
            // would otherwise wrap to a huge value. First 90000 and last 225000 give 1.5 seconds.
            if (first && last && *last >= *first) duration = static_cast<double>(*last - *first) / 90000.0;
        }
        end_code = find_start_code(tail, kProgramEnd).has_value();
    }

    // Comes before the duration test, so a long clock span cannot make up for having no picture at
    // all.
    if (frames == 0) return {FileStatus::fragment, "只有包边界，连一帧画面都没有（播放器打不开）"};
    // Either sign is enough: two frames spanning 0.5 seconds pass, two frames spanning 0.2 seconds
    // are a fragment. An unknown duration leaves the decision to the frame count.
    if (frames >= 3 || (duration && *duration >= 0.5)) {
        std::string detail = duration
                                 ? fmt::format("MPEG-PS 视频头与画面齐全，时长约 {:.1f} 秒，可见 {} 帧", *duration, frames)
                                 : fmt::format("MPEG-PS 视频头与画面齐全，可见 {} 帧（尾部读不到时钟，时长未知）", frames);
        // A missing end code adds a remark but does not lower the status.
        if (!end_code) detail += "；结尾没有结束码（雕刻文件常见，末段可能播不全）";
        return {FileStatus::struct_complete, std::move(detail)};
    }
    const std::string duration_text = duration ? fmt::format("{:.2f} 秒", *duration) : short_duration_text();
    return {FileStatus::fragment, fmt::format("只有 {} 帧画面（时长 {}），是从视频里切下来的一段碎片", frames, duration_text)};
}

namespace {

// Reads exactly `n` bytes; an error text when the file ends early or the read fails.
std::optional<std::string> read_exact(std::FILE* f, uint8_t* dst, size_t n) {
    // fread may deliver less than asked, so it is repeated until n bytes are in. Zero bytes mean
    // either an error or the end of the file, and ferror tells them apart. With n = 0 nothing is
    // read and the call succeeds.
    size_t got = 0;
    while (got < n) {
        const size_t r = std::fread(dst + got, 1, n - got, f);
        if (r == 0) {
            if (std::ferror(f)) return lumivor::error_text(errno);
            return std::string("文件比记录的长度短");
        }
        got += r;
    }
    return std::nullopt;
}

// Lets unique_ptr close the file on every return path of read_head_tail; it is not called for a
// null pointer.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

lumivor::Result<HeadTail> read_head_tail(const std::string& path, uint64_t size) {
    // `size` is the length the caller has on record. A file no larger than the window is returned
    // whole in both head and tail, and an empty one gives two empty buffers.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kHeadTailWindow));
    // Cleared so that the seek message below does not report an error number left over from before
    // this function ran.
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return lumivor::fail("打开失败: " + lumivor::error_text(errno));
    HeadTail ht;
    ht.head.resize(n);
    ht.tail.resize(n);
    if (auto e = read_exact(f.get(), ht.head.data(), n)) return lumivor::fail("读文件头失败: " + *e);
    const uint64_t at = size - n;
    // fseek takes a long, which has 32 bits on some platforms; a larger offset is refused before
    // the cast could change it. That case sets no errno, hence the EOVERFLOW fallback.
    if (at > static_cast<uint64_t>(std::numeric_limits<long>::max()) ||
        std::fseek(f.get(), static_cast<long>(at), SEEK_SET) != 0)
        return lumivor::fail("定位文件尾失败: " + lumivor::error_text(errno ? errno : EOVERFLOW));
    // If the file has become shorter than `size`, this read comes up short and the call fails
    // instead of returning a partly filled tail.
    if (auto e = read_exact(f.get(), ht.tail.data(), n)) return lumivor::fail("读文件尾失败: " + *e);
    return ht;
}

}  // namespace salvor
