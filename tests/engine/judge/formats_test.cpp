// The byte-level format checks on small hand-built inputs, where every verdict and detail text is
// known exactly; real files made by the standard tools are checked through the inspection in
// imgcheck_test.cpp.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "engine/judge/formats.h"
#include "tests/support.h"

using namespace salvor;
using namespace std::literals;
using B = std::vector<uint8_t>;

namespace {

// Takes ints so that hex literals, shifted values and masked bytes can stand in one list; each is
// cut to its low 8 bits, so a caller with a larger value must split it first, as segment and be32
// do.
B bytes(std::initializer_list<int> v) {
    B out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}

// The left operand is taken by value and extended, so a chain such as kSoi + kApp0 + kEoi builds a
// new buffer and leaves the shared constants unchanged.
B operator+(B a, const B& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The view carries its own length, so zero bytes survive when the literal has the sv suffix. A
// plain literal would end at its first zero byte: "a\0b" without sv gives one byte, not three.
B text(std::string_view s) { return B(s.begin(), s.end()); }

// ---- JPEG building blocks ----

B segment(uint8_t marker, const B& payload) {
    // The JPEG length field counts its own two bytes but not the marker. The 14 payload bytes of
    // kApp0 give length 16, stored as 00 10, and a segment of 18 bytes in all.
    const size_t len = payload.size() + 2;
    return bytes({0xFF, marker, static_cast<int>(len >> 8), static_cast<int>(len & 0xFF)}) + payload;
}

// The frame header stores height before width, the reverse of the parameter order. For 640 x 480
// the bytes after the precision 8 are 01 E0 02 80. With 15 payload bytes the length field reads
// 17.
B sof(uint8_t marker, int width, int height) {
    return segment(marker, bytes({8, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 3, 1, 0x22, 0, 2, 0x11, 1, 3,
                                  0x11, 1}));
}

const B kSoi = bytes({0xFF, 0xD8});
const B kEoi = bytes({0xFF, 0xD9});
const B kApp0 = segment(0xE0, text("JFIF\0\1\1\0\0\1\0\1\0\0"sv));
const B kSos = segment(0xDA, bytes({3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0}));
// Entropy-coded data with a stuffed FF and a restart marker, both of which belong to the scan.
const B kScanData = bytes({0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78, 0x9A});

// The smallest whole file the JPEG tests cut from: 2 + 18 + 19 + 14 + 9 + 2 = 64 bytes, with the
// scan data starting at offset 53.
B jpeg_640x480() { return kSoi + kApp0 + sof(0xC0, 640, 480) + kSos + kScanData + kEoi; }

// ---- PNG building blocks ----

uint32_t crc_of(const B& type_and_data) {
    // Bitwise CRC-32 as PNG defines it: start from all ones, feed each byte in at the low end,
    // invert at the end. It is computed here independently of the checker, so an error in the
    // checker's own CRC shows up as a mismatch.
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t byte : type_and_data) {
        c ^= byte;
        // One step per bit: the lowest bit is shifted out and, if it was set, the reflected
        // polynomial is folded in.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG stores lengths, sizes and CRCs; 320 becomes 00 00 01 40.
B be32(uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

// The length counts the data alone, while the CRC covers the type and the data but not the length.
// A chunk is thus 12 bytes longer than its data, and an empty IEND is exactly 12 bytes.
B chunk(std::string_view type, const B& data) {
    const B td = text(type) + data;
    return be32(static_cast<uint32_t>(data.size())) + td + be32(crc_of(td));
}

const B kPngSig = bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
// 4 + 4 + 5 = 13 data bytes, the one length the check accepts for IHDR. With the 8-byte signature
// before it the chunk ends at offset 33, which the PNG cases below rely on.
B ihdr(uint32_t w, uint32_t h) { return chunk("IHDR", be32(w) + be32(h) + bytes({8, 2, 0, 0, 0})); }
// Nine bytes cannot hold the pixels of a 320 x 200 picture, yet the "complete" case passes with
// them: this check judges chunks and CRCs, not what the compressed data unpacks to.
const B kIdat = chunk("IDAT", bytes({0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}));
const B kIend = chunk("IEND", {});

// ---- MPEG-PS building blocks ----

// A pack header carrying `scr` (90 kHz), MPEG-2 or MPEG-1 layout.
B pack(uint64_t scr, bool mpeg2 = true) {
    // The 33-bit clock is spread over five bytes with fixed marker bits between its parts: bits
    // 32-28, 27-20, 19-13, 12-5 and 4-0. For 90000 they are 44 00 16 FC 84. The pack is 13 bytes
    // long.
    if (mpeg2)
        return bytes({0, 0, 1, 0xBA, int(0x44 | ((scr >> 30) & 7) << 3 | ((scr >> 28) & 3)), int((scr >> 20) & 0xFF),
                      int(((scr >> 15) & 0x1F) << 3 | 0x04 | ((scr >> 13) & 3)), int((scr >> 5) & 0xFF),
                      int((scr & 0x1F) << 3 | 0x04), 0x01, 0x89, 0xC3, 0xF8});
    // The MPEG-1 layout splits the same 33 bits differently, with a marker in the lowest bit of
    // bytes 4, 6 and 8. For 90000 the five bytes are 21 00 05 BF 21, and the pack is 12 bytes
    // long.
    return bytes({0, 0, 1, 0xBA, int(0x21 | ((scr >> 30) & 7) << 1), int((scr >> 22) & 0xFF),
                  int(((scr >> 15) & 0x7F) << 1 | 1), int((scr >> 7) & 0xFF), int((scr & 0x7F) << 1 | 1), 0x80, 0x1B,
                  0x91});
}
// A start code is 00 00 01 and a code byte: B3 for a sequence header, 00 for a picture, B9 for the
// program end. The bytes after the code must not form another 00 00 01, or the picture counts
// expected below would change.
const B kSeq = bytes({0, 0, 1, 0xB3, 0x02, 0x80, 0x1E, 0x13, 0xFF, 0xFF, 0xE0, 0x18});
const B kPic = bytes({0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8});
const B kEnd = bytes({0, 0, 1, 0xB9});

// Puts one pack at the front and one behind the pictures, so the duration is (last_scr -
// first_scr) / 90000 seconds. The 0x55 filler contains no zero byte and so cannot form a start
// code by accident.
B stream(int pictures, uint64_t first_scr, uint64_t last_scr, bool end_code, bool mpeg2 = true) {
    B s = pack(first_scr, mpeg2) + kSeq;
    for (int i = 0; i < pictures; ++i) s = s + kPic + B(20, 0x55);
    s = s + pack(last_scr, mpeg2);
    if (end_code) s = s + kEnd;
    return s;
}

}  // namespace

struct JpegCase {
    const char* what;
    B data;
    FileStatus status;
    std::string detail;
};

// Runs one table through check_jpeg and compares the detail text in full, so a changed word or
// number in a message fails here as well as a changed verdict.
TEST(CheckJpeg, VerdictsAndTexts) {
    const B whole = jpeg_640x480();
    // Numbers in the texts follow from the layout. After kSoi and kApp0 the next marker is due at
    // 2 + 18 = 20. In "segment past the end" the length field starts at 4 of 7 bytes, so 3 remain
    // of the 16 claimed. "cut in the scan data" drops EOI and two scan bytes and so ends on the
    // restart marker FF D0, which must not pass for an end. Length 1 is illegal because the field
    // counts its own two bytes.
    const std::vector<JpegCase> cases = {
        {"empty", {}, FileStatus::empty, "0 字节"},
        {"3 bytes", bytes({0xFF, 0xD8, 0xFF}), FileStatus::truncated, "文件只有几个字节，连 SOI 头都不完整"},
        {"no SOI", bytes({0x89, 0x50, 0x4E, 0x47}), FileStatus::damaged, "开头不是 JPEG 的 SOI 标记（FF D8）"},
        {"SOI then EOI", kSoi + kEoi, FileStatus::damaged, "遇到 EOI 但全程没找到 SOF 帧头（尺寸缺失）"},
        {"DHT is no frame header", kSoi + segment(0xC4, bytes({0, 0})) + kEoi, FileStatus::damaged,
         "遇到 EOI 但全程没找到 SOF 帧头（尺寸缺失）"},
        {"length 1 after APP0", kSoi + bytes({0xFF, 0xE0, 0x00, 0x01, 0x00}), FileStatus::damaged,
         "标记 FFE0 的段长度非法（1）"},
        {"no marker prefix", kSoi + bytes({0x12, 0x34}), FileStatus::damaged, "偏移 2 处缺少标记前缀 0xFF，标记段链断裂"},
        {"no prefix after a segment", kSoi + kApp0 + bytes({0x00, 0xFF}), FileStatus::damaged,
         "偏移 20 处缺少标记前缀 0xFF，标记段链断裂"},
        {"ends in fill bytes", kSoi + bytes({0xFF, 0xFF, 0xFF}), FileStatus::truncated, "文件停在标记前缀处，数据被截断"},
        {"second SOI", kSoi + kSoi + kEoi, FileStatus::damaged, "出现了重复的 SOI 标记（文件拼接过或损坏）"},
        {"marker 00", kSoi + bytes({0xFF, 0x00, 0x00}), FileStatus::damaged, "出现了非法的 0x00 标记（截断痕迹）"},
        {"length field cut", kSoi + bytes({0xFF, 0xE1, 0x00}), FileStatus::truncated, "段长度字段在文件尾之前就断了"},
        {"segment past the end", kSoi + bytes({0xFF, 0xE1, 0x00, 0x10, 0xAA}), FileStatus::truncated,
         "标记 FFE1 的段数据超出文件尾（需 16 字节，只剩 3）"},
        {"short SOF", kSoi + segment(0xC2, bytes({8, 0, 1, 0})) + kEoi, FileStatus::damaged,
         "SOF 段长度不足，无法读取图像尺寸"},
        {"cut in the scan data", B(whole.begin(), whole.end() - 4), FileStatus::truncated,
         "压缩图像数据在 EOI 之前就断了（截断）"},
        {"cut right after SOS", kSoi + sof(0xC0, 8, 8) + kSos + bytes({0x12}), FileStatus::truncated,
         "压缩图像数据在 EOI 之前就断了（截断）"},
        {"no EOI after a segment", kSoi + kApp0 + sof(0xC0, 8, 8), FileStatus::truncated,
         "文件在 JPEG 结束标记 EOI 之前就断了（数据被截断）"},
        {"ends after a restart marker", kSoi + sof(0xC0, 8, 8) + bytes({0xFF, 0xD3}), FileStatus::truncated,
         "文件在 JPEG 结束标记 EOI 之前就断了（数据被截断）"},
        {"TEM and fill bytes are stepped over", kSoi + bytes({0xFF, 0x01, 0xFF, 0xFF}) + sof(0xC1, 8, 8) + kEoi,
         FileStatus::complete, "SOI/EOI 齐全，0 个扫描段"},
        {"complete", whole, FileStatus::complete, "SOI/EOI 齐全，1 个扫描段"},
        {"two scans, trailing garbage", kSoi + sof(0xC2, 8, 8) + kSos + kScanData + kSos + kScanData + kEoi + B(50, 0x00),
         FileStatus::complete, "SOI/EOI 齐全，2 个扫描段"},
    };
    for (const auto& c : cases) {
        const CheckResult r = check_jpeg(c.data);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.detail, c.detail) << c.what;
        // Holds even where a frame header was read before the fault, as in "no EOI after a
        // segment", whose 8 x 8 header must not leak into the result.
        if (r.status != FileStatus::complete) {
            EXPECT_EQ(r.width + r.height, 0u) << c.what;
        }
    }
}

TEST(CheckJpeg, SizeComesFromTheLastFrameHeaderAndOnlyWhenComplete) {
    CheckResult r = check_jpeg(jpeg_640x480());
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 480u);
    // Two frame headers in one file: the later one wins. CF is the last of the frame header
    // markers, and 65535 is the largest size its 16-bit fields can carry.
    r = check_jpeg(kSoi + sof(0xC0, 100, 50) + sof(0xCF, 65535, 65535) + kEoi);
    EXPECT_EQ(r.status, FileStatus::complete);
    EXPECT_EQ(r.width, 65535u);
    EXPECT_EQ(r.height, 65535u);
}

// Cuts the 64-byte file at the lengths 0 to 63. Wherever the cut falls, in a marker, a length
// field, a payload or the scan, the result must be a verdict with a text and no size.
TEST(CheckJpeg, EveryPrefixOfAValidFileIsAVerdictWithoutSize) {
    const B whole = jpeg_640x480();
    for (size_t n = 0; n < whole.size(); ++n) {
        const CheckResult r = check_jpeg(B(whole.begin(), whole.begin() + static_cast<long>(n)));
        EXPECT_NE(r.status, FileStatus::complete) << n;
        EXPECT_EQ(r.width, 0u) << n;
        EXPECT_FALSE(r.detail.empty()) << n;
    }
}

TEST(CheckPng, VerdictsAndTexts) {
    // Chunks of 25, 15, 21 and 12 bytes follow the 8-byte signature, 81 in all. Cutting 20 bytes
    // off removes IEND and the last 8 bytes of IDAT, which starts at 48, hence the truncated IDAT
    // case below.
    const B good = kPngSig + ihdr(320, 200) + chunk("tEXt", text("a\0b"sv)) + kIdat + kIend;
    B bad_crc = kPngSig + ihdr(1, 1) + kIdat + kIend;
    bad_crc[33 + 8 + 9] ^= 0xFF;  // top byte of the IDAT chunk's stored CRC (IHDR ends at 33; 9 data bytes)
    // The data must stay equal to that of kIdat. In the expected message the first number is the
    // CRC stored in the file, here with its top byte flipped, and the second is the one computed
    // from the bytes.
    const uint32_t idat_crc = crc_of(text("IDAT") + bytes({0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}));

    struct Case {
        const char* what;
        B data;
        FileStatus status;
        std::string detail;
    };
    // A length with the top bit set is illegal in PNG and counts as damage, while 0x7FFFFFFF is
    // legal and merely runs past the end, so it counts as truncation. Seven bytes after the
    // signature are too few for a chunk's length and type, so that file is reported as lacking
    // IEND. Type bytes that are not UTF-8 show up as replacement characters in the text.
    const std::vector<Case> cases = {
        {"empty", {}, FileStatus::empty, "0 字节"},
        {"7 bytes", B(kPngSig.begin(), kPngSig.begin() + 7), FileStatus::truncated, "文件不足 8 字节，PNG 签名不完整"},
        {"wrong signature", text("GIF89a..........."), FileStatus::damaged, "8 字节 PNG 签名不匹配"},
        {"signature only", kPngSig + B(7, 0), FileStatus::damaged, "缺少 IEND 结束块（块链整齐但收尾块丢失）"},
        {"complete", good, FileStatus::complete, "签名/IHDR/IDAT/IEND 齐全，4 个块 CRC 全通过"},
        {"ends right after IDAT", kPngSig + ihdr(1, 1) + kIdat, FileStatus::damaged,
         "缺少 IEND 结束块（块链整齐但收尾块丢失）"},
        {"cut inside IDAT", B(good.begin(), good.end() - 20), FileStatus::truncated, "IDAT 块的数据越过文件尾（截断）"},
        {"wrong CRC", bad_crc, FileStatus::damaged,
         fmt::format("IDAT 块 CRC 校验失败（应为 {:08X}，实际 {:08X}）", idat_crc ^ 0xFF000000u, idat_crc)},
        {"first chunk not IHDR", kPngSig + kIdat + kIend, FileStatus::damaged, "第一个块不是 IHDR"},
        {"IHDR of 12 bytes", kPngSig + chunk("IHDR", B(12, 1)) + kIdat + kIend, FileStatus::damaged,
         "IHDR 块长度不是 13"},
        {"no IDAT", kPngSig + ihdr(1, 1) + kIend, FileStatus::damaged, "缺少 IDAT 图像数据块（没有像素数据）"},
        {"lower-case iend is not IEND", kPngSig + ihdr(1, 1) + kIdat + chunk("iend", {}), FileStatus::damaged,
         "缺少 IEND 结束块（块链整齐但收尾块丢失）"},
        {"length with the top bit", kPngSig + ihdr(1, 1) + bytes({0x80, 0, 0, 0}) + text("IDAT"), FileStatus::damaged,
         "偏移 33 处的块长度非法"},
        {"largest length", kPngSig + ihdr(1, 1) + bytes({0x7F, 0xFF, 0xFF, 0xFF}) + text("IDAT") + B(16, 0),
         FileStatus::truncated, "IDAT 块的数据越过文件尾（截断）"},
        {"type bytes that are not text", kPngSig + bytes({0, 0, 0, 9, 0xFF, 0xE4, 'A', 'B'}), FileStatus::truncated,
         "\xEF\xBF\xBD\xEF\xBF\xBD" "AB 块的数据越过文件尾（截断）"},
    };
    for (const auto& c : cases) {
        const CheckResult r = check_png(c.data);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.detail, c.detail) << c.what;
        // The expected size is that of `good`, the one complete row. Another complete row of a
        // different size would need its own expected values.
        if (r.status == FileStatus::complete) {
            EXPECT_EQ(r.width, 320u);
            EXPECT_EQ(r.height, 200u);
        } else {
            EXPECT_EQ(r.width + r.height, 0u) << c.what;
        }
    }
}

TEST(CheckZip, VerdictsAndTexts) {
    // 4 signature bytes and 18 zero bytes: the 22 bytes of an end record without a comment, which
    // is also the smallest possible archive.
    const B eocd = bytes({0x50, 0x4B, 0x05, 0x06}) + B(18, 0);
    // An end record claiming absurd sizes and counts: the fields are not read, so nothing is trusted.
    const B absurd = bytes({0x50, 0x4B, 0x05, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // Size and tail are separate inputs, so a 200 MiB archive can be judged here from a tail of
    // about a kilobyte.
    struct Case {
        const char* what;
        uint64_t size;
        B tail;
        FileStatus status;
        std::string detail;
    };
    // A tail shorter than 22 bytes for a file said to be 5000 long means the read failed, so the
    // result is unchecked, not damaged. A signature followed by 17 bytes is one byte short of a
    // record and does not count. At exactly 96 MiB the text is still that for a whole file, so the
    // limit is inclusive.
    const std::vector<Case> cases = {
        {"21 bytes", 21, B(21, 0), FileStatus::truncated, "文件小于 ZIP 最小结构（22 字节）"},
        {"tail unreadable", 5000, B(10, 0), FileStatus::unchecked, "读不到文件尾部，放弃判定"},
        {"end record alone", 22, eocd, FileStatus::struct_complete, "找到 ZIP 中央目录结束记录（EOCD）"},
        {"end record before a comment", 300, B(100, 7) + eocd + B(50, 1), FileStatus::struct_complete,
         "找到 ZIP 中央目录结束记录（EOCD）"},
        {"absurd end record", 4096, B(100, 7) + absurd, FileStatus::struct_complete, "找到 ZIP 中央目录结束记录（EOCD）"},
        {"large file", 200ull << 20, B(1000, 7) + eocd, FileStatus::struct_complete,
         "文件尾部找到 ZIP 中央目录结束记录（EOCD）"},
        {"exactly 96 MiB", 100663296, eocd, FileStatus::struct_complete, "找到 ZIP 中央目录结束记录（EOCD）"},
        {"signature too near the end", 40, B(20, 0) + bytes({0x50, 0x4B, 0x05, 0x06}) + B(17, 0), FileStatus::damaged,
         "找不到 ZIP 中央目录结束记录（EOCD），压缩包结构不完整"},
        {"no end record", 4096, B(4096, 0x50), FileStatus::damaged, "找不到 ZIP 中央目录结束记录（EOCD），压缩包结构不完整"},
    };
    for (const auto& c : cases) {
        const CheckResult r = check_zip(c.size, c.tail);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.detail, c.detail) << c.what;
        EXPECT_EQ(r.width + r.height, 0u) << c.what;
    }
}

TEST(CheckIsoMedia, VerdictsAndTexts) {
    // The size field 0x18 is 24, which is 4 + 8 + 12, and puts the type at byte 4. The other
    // header has eight bytes in front, so its type is at byte 8.
    const B ftyp4 = bytes({0, 0, 0, 0x18}) + text("ftypisom") + B(12, 0);
    const B ftyp8 = bytes({0, 0, 0, 0, 0, 0, 0, 0}) + text("ftypqt  ");
    struct Case {
        const char* what;
        uint64_t size;
        B head, tail;
        FileStatus status;
        std::string detail;
    };
    // ftyp is accepted at byte 4 or 8 but not at 9, whereas moov may stand at any position in the
    // head or tail. ftyp is judged first: a head with moov but no ftyp is reported for the missing
    // ftyp. The cut-off "moo" at the end of a tail is no match.
    const std::vector<Case> cases = {
        {"10 bytes", 10, B(10, 0), B(10, 0), FileStatus::truncated, "文件过短，连第一个盒子都不完整"},
        {"no ftyp", 4096, B(64, 0) + text("moov"), {}, FileStatus::damaged, "文件头找不到 ftyp 文件类型盒"},
        {"head of 7 bytes", 4096, text("\0\0\0\0fty"sv), {}, FileStatus::damaged, "文件头找不到 ftyp 文件类型盒"},
        {"ftyp past byte 8", 4096, text("\0\0\0\0\0\0\0\0\0ftypmoov"sv), {}, FileStatus::damaged,
         "文件头找不到 ftyp 文件类型盒"},
        {"ftyp and moov", 4096, ftyp4 + text("....moov"), {}, FileStatus::struct_complete, "ftyp 与 moov 盒齐全"},
        {"ftyp at byte 8", 4096, ftyp8 + text("moov"), {}, FileStatus::struct_complete, "ftyp 与 moov 盒齐全"},
        {"moov only in the tail", 4096, ftyp4, text("xxmoovxx"), FileStatus::struct_complete, "ftyp 与 moov 盒齐全"},
        {"no moov", 4096, ftyp4 + text("mdat"), text("mdatmoo"), FileStatus::damaged,
         "找不到 moov 索引盒（视频/照片索引丢失，播放器打不开）"},
        {"no moov, large", 200ull << 20, ftyp4, text("mdat"), FileStatus::damaged,
         "文件头 1MB 与尾部 1MB 内都找不到 moov 索引盒（索引可能已丢失）"},
    };
    for (const auto& c : cases) {
        const CheckResult r = check_iso_media(c.size, c.head, c.tail);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.detail, c.detail) << c.what;
    }
}

TEST(CheckMpegPs, VerdictsAndTexts) {
    // 2^33 is 8589934592, so even base + 450 stays below the point where the clock would wrap.
    const uint64_t base = 8589934000ull;  // near the 33-bit limit: no bits may be lost
    struct Case {
        const char* what;
        B head, tail;
        FileStatus status;
        std::string detail;
    };
    const B two = stream(2, 90000, 90000 + 29700, true);
    const B ten = stream(10, 1000, 1000 + 12 * 90000, false);
    const B ten_end = stream(10, 1000, 1000 + 12 * 90000, true);
    // The byte after this pack code starts with the bits 1111, which is neither the MPEG-2 form
    // (01) nor the MPEG-1 form (0010), so no clock can be read.
    const B one_no_clock = text("\0\0\1\xBA\xF0\0\0\0\0"sv) + kSeq + kPic;
    // Few pictures and a short time together make a fragment: 2 over 29700 / 90000 = 0.33 s is
    // one, but 1 over 0.5 s and 3 over 0.005 s are not. The same bytes serve as head and tail, yet
    // two pictures are reported as 2, not 4. In the last row the second start code shares a zero
    // with the first, so it is not counted.
    const std::vector<Case> cases = {
        {"empty", {}, {}, FileStatus::empty, "0 字节"},
        {"3 bytes", bytes({0, 0, 1}), bytes({0, 0, 1}), FileStatus::fragment, "前 1MB 里找不到 MPEG 视频头，只是数据残片"},
        {"no start codes", B(4096, 0x42), B(4096, 0x42), FileStatus::fragment, "前 1MB 里找不到 MPEG 视频头，只是数据残片"},
        {"pack only", pack(0) + kPic, pack(0), FileStatus::fragment, "只有 pack 头，缺少 sequence 视频头（播放器打不开）"},
        {"sequence only", kSeq + kPic, kSeq, FileStatus::fragment, "只有 sequence 头，缺少 pack 包头（流不完整）"},
        {"no picture", pack(0) + kSeq, pack(9000), FileStatus::fragment, "只有包边界，连一帧画面都没有（播放器打不开）"},
        {"2 pictures over 0.33 s", two, two, FileStatus::fragment,
         "只有 2 帧画面（时长 0.33 秒），是从视频里切下来的一段碎片"},
        {"1 picture, clocks unreadable", one_no_clock, one_no_clock, FileStatus::fragment,
         "只有 1 帧画面（时长 不足 0.1 秒），是从视频里切下来的一段碎片"},
        {"1 picture, tail too short for a clock", pack(0) + kSeq + kPic, bytes({0, 0}), FileStatus::fragment,
         "只有 1 帧画面（时长 不足 0.1 秒），是从视频里切下来的一段碎片"},
        {"1 picture over 0.5 s", stream(1, 0, 45000, true), stream(1, 0, 45000, true), FileStatus::struct_complete,
         "MPEG-PS 视频头与画面齐全，时长约 0.5 秒，可见 1 帧"},
        {"10 pictures over 12 s, no end code", ten, ten, FileStatus::struct_complete,
         "MPEG-PS 视频头与画面齐全，时长约 12.0 秒，可见 10 帧；结尾没有结束码（雕刻文件常见，末段可能播不全）"},
        {"with end code", ten_end, ten_end, FileStatus::struct_complete,
         "MPEG-PS 视频头与画面齐全，时长约 12.0 秒，可见 10 帧"},
        {"MPEG-1 packs near the clock limit", stream(3, base, base + 450, true, false),
         stream(3, base, base + 450, true, false), FileStatus::struct_complete,
         "MPEG-PS 视频头与画面齐全，时长约 0.0 秒，可见 3 帧"},
        {"clock going backwards", stream(3, 90000, 0, true), stream(3, 90000, 0, true), FileStatus::struct_complete,
         "MPEG-PS 视频头与画面齐全，可见 3 帧（尾部读不到时钟，时长未知）"},
        {"pictures counted without overlap", pack(0) + kSeq + bytes({0, 0, 1, 0, 0, 1, 0}), pack(0),
         FileStatus::fragment, "只有 1 帧画面（时长 0.00 秒），是从视频里切下来的一段碎片"},
    };
    for (const auto& c : cases) {
        const MpegVerdict v = check_mpeg_ps(c.head, c.tail, c.head.size() + c.tail.size());
        EXPECT_EQ(v.status, c.status) << c.what;
        EXPECT_EQ(v.detail, c.detail) << c.what;
    }
    // The size argument decides emptiness before the buffers are looked at.
    EXPECT_EQ(check_mpeg_ps(two, two, 0).status, FileStatus::empty);
    EXPECT_EQ(short_duration_text(), "不足 0.1 秒");
}

TEST(MpegTimestamp, ReadsBothPackLayoutsAndRefusesTheRest) {
    // The values cover zero, a single low bit, one second, a mixed pattern with bit 32 set, and
    // all 33 bits set, so a misplaced shift or mask in either layout shows.
    for (uint64_t scr : {0ull, 1ull, 90000ull, 0x123456789ull, (1ull << 33) - 1}) {
        EXPECT_EQ(mpeg_timestamp(pack(scr, true), 0), scr) << scr;
        EXPECT_EQ(mpeg_timestamp(pack(scr, false), 0), scr) << scr;
        EXPECT_EQ(mpeg_timestamp(B(5, 0xEE) + pack(scr), 5), scr) << scr;
    }
    // The pack is cut to find the least that is needed: a 4-byte start code and 5 clock bytes. At
    // offset 1 no start code begins, and an offset of 1000 is past the end; both must give no
    // value instead of reading outside the buffer.
    const B p = pack(1234);
    EXPECT_EQ(mpeg_timestamp(B(p.begin(), p.begin() + 9), 0), 1234u);  // exactly 9 bytes are enough
    EXPECT_EQ(mpeg_timestamp(B(p.begin(), p.begin() + 8), 0), std::nullopt);
    EXPECT_EQ(mpeg_timestamp(p, 1), std::nullopt);
    EXPECT_EQ(mpeg_timestamp(p, 1000), std::nullopt);
    EXPECT_EQ(mpeg_timestamp(text("\0\0\1\xBA\x80\0\0\0\0"sv), 0), std::nullopt);  // neither layout
    EXPECT_EQ(mpeg_timestamp(text("\0\0\1\xB3\x44\0\0\0\0"sv), 0), std::nullopt);  // not a pack header
}

TEST(Utf8Lossy, ReplacesEachBrokenSequence) {
    EXPECT_EQ(lumivor::utf8_lossy("IDAT"), "IDAT");
    EXPECT_EQ(lumivor::utf8_lossy("照片"), "照片");
    // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
    // one.
    EXPECT_EQ(lumivor::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lumivor::utf8_lossy("\xE7\x85"), "\xEF\xBF\xBD");                       // a cut sequence is one replacement
    EXPECT_EQ(lumivor::utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");           // overlong form
    EXPECT_EQ(lumivor::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(ReadHeadTail, WindowsAndErrors) {
    testsupport::TempDir dir;
    auto make = [&](const std::string& name, size_t n) {
        std::string content(n, '\0');
        // The second term shifts the pattern every 251 bytes, so a window read from a wrong offset
        // does not match by repetition, as it would with i * 7 alone, which repeats every 256
        // bytes.
        for (size_t i = 0; i < n; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
        testsupport::write_file(dir / name, content);
        return content;
    };
    // At exactly 1 MiB both windows cover the whole file. One byte more and they part: the head
    // loses the last byte and the tail starts at offset 1.
    const std::string mib = make("mib", 1 << 20);
    auto r = read_head_tail((dir / "mib").string(), mib.size());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::string(r->head.begin(), r->head.end()), mib);
    EXPECT_EQ(std::string(r->tail.begin(), r->tail.end()), mib);

    const std::string more = make("more", (1 << 20) + 1);
    r = read_head_tail((dir / "more").string(), more.size());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::string(r->head.begin(), r->head.end()), more.substr(0, 1 << 20));
    EXPECT_EQ(std::string(r->tail.begin(), r->tail.end()), more.substr(1));

    const std::string small = make("small", 100);
    r = read_head_tail((dir / "small").string(), 100);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->head.size(), 100u);
    EXPECT_EQ(r->tail, r->head);

    // rfind with position 0 tests the start alone. What follows the prefix is the system's
    // message, which is not pinned.
    auto starts = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };
    r = read_head_tail((dir / "missing").string(), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts(r.error(), "打开失败: ")) << r.error();
    r = read_head_tail((dir / "small").string(), 5000);  // the file shrank since its size was taken
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts(r.error(), "读文件头失败: ")) << r.error();
    // The file holds 1 MiB and one byte, so the head can be read in full, but a tail window for a
    // claimed 3 MiB starts at 2 MiB, past the real end.
    r = read_head_tail((dir / "more").string(), 3 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts(r.error(), "读文件尾失败: ")) << r.error();
    r = read_head_tail(dir.path().string(), 4096);  // a folder opens but cannot be read
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts(r.error(), "读文件头失败: ")) << r.error();
}
