// The per-file inspection on real files made by the standard tools (ImageMagick, ffmpeg, zip, Python's
// zipfile) and on damaged variants cut and overwritten from them, plus the record rules it shares with
// the preview (status names, file type, tier).
#include "engine/judge/imgcheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support.h"

namespace fs = std::filesystem;
using namespace salvor;
using testsupport::read_file;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::write_file;

// ---- records and rules ----

TEST(PreviewRecords, StatusNamesTextsAndOrder) {
    // Pins the number, the name and the Chinese text of each status together. Reordering the enum
    // changes the numbers and fails here.
    const std::vector<std::tuple<FileStatus, int, const char*, const char*>> table = {
        {FileStatus::complete, 0, "complete", "完整"},       {FileStatus::struct_complete, 1, "struct_complete", "结构完整"},
        {FileStatus::truncated, 2, "truncated", "截断"},     {FileStatus::damaged, 3, "damaged", "损坏"},
        {FileStatus::empty, 4, "empty", "空文件"},           {FileStatus::unchecked, 5, "unchecked", "未检查"},
        {FileStatus::fragment, 6, "fragment", "无效碎片"},
    };
    for (const auto& [s, value, name, text] : table) {
        EXPECT_EQ(static_cast<int>(s), value);
        EXPECT_EQ(status_name(s), name);
        EXPECT_EQ(status_text(s), text);
        // The name must lead back to the same status. The lookup is exact, so the two calls below,
        // with a capital letter and with an empty name, find nothing.
        EXPECT_EQ(status_from_name(name), s);
    }
    EXPECT_EQ(status_from_name("Complete"), std::nullopt);
    EXPECT_EQ(status_from_name(""), std::nullopt);
}

TEST(PreviewRecords, FileTypeRule) {
    // Case does not matter, but the extension must match as a whole: "jpgx" and "jp" are not
    // "jpg". The type is separate from the structure check: epub and m4a are "other" here although
    // the next test gives them a ZIP and an ISO check.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"jpg", "image"},  {"JPG", "image"},  {"Jpeg", "image"}, {"heic", "image"}, {"avif", "image"},
        {"cr2", "image"},  {"mpg", "video"},  {"MOV", "video"},  {"m2ts", "video"}, {"webm", "video"},
        {"pdf", "doc"},    {"DOCX", "doc"},   {"md", "doc"},     {"csv", "doc"},    {"", "other"},
        {"epub", "other"}, {"m4a", "other"}, {"zip", "other"},  {"jpgx", "other"}, {"jp", "other"},
    };
    for (const auto& [ext, type] : table) EXPECT_EQ(file_type_of(ext), type) << ext;
}

TEST(PreviewRecords, ExtensionAndCheckKind) {
    const std::vector<std::tuple<const char*, const char*, CheckKind>> table = {
        {"recovered.1/f0001.JPG", "jpg", CheckKind::jpeg},
        {"a.jfif", "jfif", CheckKind::jpeg},
        {"f1.Png", "png", CheckKind::png},
        {"archive.tar.gz", "gz", CheckKind::none},
        {".jpg", "", CheckKind::none},   // a name whose only dot is its first character
        {"..", "", CheckKind::none},
        {"noext", "", CheckKind::none},
        {"dir.mp4/noext", "", CheckKind::none},  // only the last component counts
        {"a.", "", CheckKind::none},
        {"x.docx", "docx", CheckKind::zip},
        {"x.EPUB", "epub", CheckKind::zip},
        {"x.apk", "apk", CheckKind::zip},
        {"x.m4a", "m4a", CheckKind::iso},
        {"x.HEIC", "heic", CheckKind::heif},
        {"x.avif", "avif", CheckKind::heif},
        {"x.mpg", "mpg", CheckKind::none},  // MPEG is checked in the video follow-up
        {"f.ÄVI", "ävi", CheckKind::none},  // letters of any script are lowered
        {"f.\xFF" "X", "\xEF\xBF\xBDx", CheckKind::none},
    };
    for (const auto& [rel, ext, kind] : table) {
        EXPECT_EQ(extension_of(rel), ext) << rel;
        // The kind is looked up from the extension that extension_of has already lowered, which is
        // how "f0001.JPG" arrives at the JPEG check.
        EXPECT_EQ(check_kind_of(extension_of(rel)), kind) << rel;
    }
}

TEST(PreviewRecords, TierRule) {
    // Fills in just the fields these cases need. The thumbnail path is set together with its
    // source, so the records do not name a source without a picture.
    auto file = [](const char* type, FileStatus s, std::optional<std::string> thumb_source = std::nullopt) {
        PreviewFile f;
        f.type = type;
        f.status = s;
        f.thumb_source = std::move(thumb_source);
        if (f.thumb_source) f.thumb = "thumbs/x.jpg";
        return f;
    };
    using S = FileStatus;
    struct Case {
        const char* what;
        PreviewFile f;
        // No value means the file belongs to no tier at all, which differs from "possible".
        std::optional<std::string_view> tier;
    };
    // This record and the next would be "confirmed" without their flag, so the flag alone must
    // take the tier away.
    PreviewFile junk = file("image", S::complete, "image");
    junk.junk = true;
    PreviewFile dup = file("image", S::complete, "image");
    dup.duplicate_of = "f1.jpg";
    // A picture is confirmed by a complete status or by an "image" thumbnail. A video needs a
    // "shell" thumbnail, and even that does not lift a damaged one above "possible". A fragment
    // gets no tier even with a picture.
    const std::vector<Case> cases = {
        {"junk, whatever its thumbnail", junk, std::nullopt},
        {"duplicate", dup, std::nullopt},
        {"fragment with a picture", file("video", S::fragment, "shell"), std::nullopt},
        {"complete picture", file("image", S::complete), "confirmed"},
        {"picture with thumbnail", file("image", S::unchecked, "image"), "confirmed"},
        {"picture unchecked", file("image", S::unchecked), "possible"},
        {"picture struct_complete (HEIC)", file("image", S::struct_complete), "possible"},
        {"truncated picture", file("image", S::truncated), "possible"},
        {"damaged video with a picture", file("video", S::damaged, "shell"), "possible"},
        {"empty", file("other", S::empty), "possible"},
        {"video without picture", file("video", S::struct_complete), "possible"},
        {"video with picture", file("video", S::struct_complete, "shell"), "confirmed"},
        {"unchecked video with picture", file("video", S::unchecked, "shell"), "confirmed"},
        {"document", file("doc", S::struct_complete), "possible"},
        {"other", file("other", S::unchecked), "possible"},
        {"unknown thumb source", file("video", S::struct_complete, "other"), "possible"},
    };
    for (const auto& c : cases) EXPECT_EQ(tier_name(c.f), c.tier) << c.what;
    EXPECT_EQ(tier_text("confirmed"), "确定可恢复");
    EXPECT_EQ(tier_text("possible"), "有可能恢复");
}

// ---- real files ----

namespace {

// This folder name is part of the relative path of the inspected files, so it returns in the
// thumbnail paths, as in thumbs/recovered.1/photo.jpg.jpg.
const std::string kRecovered = "recovered.1";

// A length beyond the end gives the whole string.
std::string cut(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// Replaces as many bytes as it writes, so offsets and file size stay the same. The range must lie
// inside the string; past its end the result would grow.
std::string overwrite(std::string s, size_t at, const std::string& with) {
    s.replace(at, with.size(), with);
    return s;
}

// The offset just past the first segment with `marker` (FF marker len len ...).
size_t after_segment(const std::string& jpeg, uint8_t marker) {
    // Finds the first such byte pair in the data without walking the segments, so it must not
    // occur in an earlier payload. A missing marker throws, which stops the setup before a wrong
    // variant is written.
    const size_t at = jpeg.find(std::string("\xFF") + static_cast<char>(marker));
    if (at == std::string::npos) throw std::runtime_error("marker not found");
    // The casts keep bytes from 0x80 up from turning negative where char is signed. The length is
    // big-endian and counts its own two bytes, so a segment at 2 with length 16 ends at 2 + 2 + 16
    // = 20.
    const size_t len = (static_cast<uint8_t>(jpeg[at + 2]) << 8) | static_cast<uint8_t>(jpeg[at + 3]);
    return at + 2 + len;
}

// Byte offset of the first box `type` at the top level of an ISO media file.
size_t box_offset(const std::string& data, const std::string& type) {
    size_t pos = 0;
    while (pos + 8 <= data.size()) {
        // A box starts with a 32-bit big-endian size that covers its own 8-byte header, followed
        // by the four type characters. Adding the size to pos therefore lands on the next box.
        const uint64_t size = (uint64_t(uint8_t(data[pos])) << 24) | (uint64_t(uint8_t(data[pos + 1])) << 16) |
                              (uint64_t(uint8_t(data[pos + 2])) << 8) | uint64_t(uint8_t(data[pos + 3]));
        if (data.compare(pos + 4, 4, type) == 0) return pos;
        // A size below 8 is smaller than the header itself and would leave the loop stuck or
        // inside the box. The sizes 0 and 1, which have special meanings in this format, are not
        // followed either; the search ends in the exception below.
        if (size < 8) break;
        pos += size;
    }
    throw std::runtime_error("box not found: " + type);
}

// With -y an existing output file is overwritten without a question, which would otherwise hold up
// an unattended run.
std::string ffmpeg(const std::string& args) {
    return "ffmpeg -hide_banner -loglevel error -y " + args;
}

// 25 pictures a second, so a clip of 2 seconds has the 50 pictures that the MPEG texts below
// expect.
const char* kTestSrc = "-f lavfi -i testsrc=size=320x240:rate=25";

// The sample files are expensive to make, so they are built once for the suite in dir_ and treated
// as read-only by the tests. Thumbnails and live pictures go to out_ and live_, which are new for
// each test, so what one test writes cannot affect another.
class RealFiles : public ::testing::Test {
protected:
    // Makes the originals first, then reads them back to derive the damaged variants, so a variant
    // must come after the command that makes its source.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const fs::path rec = *dir_ / kRecovered;
        fs::create_directories(rec);
        // Opens a shell quote that each command closes after the file name. This lets the path
        // contain spaces, but the closing quote must not be forgotten.
        const std::string r = "'" + rec.string() + "/";
        // Originals made by the standard tools.
        sh("convert -seed 7 -size 640x480 plasma: -quality 85 " + r + "photo.jpg'");
        // Interlacing makes a progressive JPEG, whose picture data is spread over several scans;
        // the table below expects 10, against 1 for the plain photo.
        sh("convert -seed 7 -size 640x480 plasma: -quality 85 -interlace JPEG " + r + "prog.jpg'");
        // Leaving out the optional chunks keeps the file at IHDR, IDAT and IEND, the 3 chunks
        // named in the expected text. It also puts IDAT right behind IHDR at offset 33, which the
        // cuts below rely on.
        sh("convert -size 320x200 gradient:red-blue -define png:exclude-chunk=all " + r + "pic.png'");
        sh("convert -size 64x48 xc:none -fill red -draw 'circle 32,24 32,4' -define png:exclude-chunk=all " + r +
           "alpha.png'");
        // By default ffmpeg writes the moov box last, after the media data. Cutting the file at
        // moov therefore removes the index and keeps the data. The next command moves moov to the
        // front, so both orders are covered.
        sh(ffmpeg(std::string(kTestSrc) + " -t 2 -pix_fmt yuv420p " + r + "clip.mp4'"));
        sh(ffmpeg(std::string(kTestSrc) + " -t 2 -pix_fmt yuv420p -movflags +faststart " + r + "fast.mp4'"));
        sh(ffmpeg(std::string(kTestSrc) + " -t 1 -pix_fmt yuv420p -f mov " + r + "clip.mov'"));
        sh(ffmpeg(std::string(kTestSrc) + " -t 2 -f mpeg " + r + "clip.mpg'"));
        // Two pictures at 25 a second last well under half a second, so this intact file is still
        // judged a fragment.
        sh(ffmpeg(std::string(kTestSrc) + " -frames:v 2 -f mpeg " + r + "two.mpg'"));
        sh(ffmpeg(std::string(kTestSrc) + " -t 1 -f mpegts " + r + "clip.mts'"));
        sh(ffmpeg("-f lavfi -i sine=frequency=440:duration=1 -c:a aac " + r + "tone.m4a'"));
        // Running zip inside the folder stores bare file names, and -X leaves out extra file
        // attributes.
        sh("cd '" + rec.string() + "' && zip -q -X archive.zip photo.jpg pic.png");
        // The quoted 'EOF' stops the shell from expanding anything in the script, and the folder
        // is passed as an argument instead of being pasted into the Python code. The literals join
        // into one command, so each script line needs its own \n.
        sh("python3 - '" + rec.string() + "' <<'EOF'\n"
           "import sys, zipfile, os\n"
           "d = sys.argv[1]\n"
           "with zipfile.ZipFile(os.path.join(d, 'letter.docx'), 'w', zipfile.ZIP_DEFLATED) as z:\n"
           "    z.writestr('[Content_Types].xml', '<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>')\n"
           "    z.writestr('_rels/.rels', '<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>')\n"
           "    z.writestr('word/document.xml', '<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>' + '照片恢复 ' * 200 + '</w:t></w:r></w:p></w:body></w:document>')\n"
           "with zipfile.ZipFile(os.path.join(d, 'book.epub'), 'w') as z:\n"
           "    z.writestr('mimetype', 'application/epub+zip')\n"
           "    z.writestr('META-INF/container.xml', '<container/>')\n"
           "EOF");

        auto put = [&](const std::string& name, const std::string& content) { write_file(rec / name, content); };
        auto get = [&](const std::string& name) { return read_file(rec / name); };

        const std::string photo = get("photo.jpg");
        // The offset of the first byte of compressed picture data, just behind the scan header.
        const size_t scan = after_segment(photo, 0xDA);
        // The first segment's length field is at 4, so 10 - 4 = 6 bytes remain of the 16 it
        // claims. Those are the numbers in the expected text.
        put("photo-cut10.jpg", cut(photo, 10));
        put("photo-headers.jpg", cut(photo, scan));
        put("photo-half.jpg", cut(photo, photo.size() / 2));
        put("photo-noeoi.jpg", cut(photo, photo.size() - 2));
        // The added EOI makes the marker chain look whole although half the picture is gone, so
        // the structure check passes and the decoder has to notice.
        put("photo-half-eoi.jpg", cut(photo, photo.size() / 2) + "\xFF\xD9");
        // Overwritten inside the scan data, clear of an FF that would then start a marker.
        size_t at = scan + (photo.size() - scan) / 3;
        while (photo[at - 1] == '\xFF') ++at;
        // 0x5A is not FF, so the overwritten stretch adds no markers: the structure stays valid
        // while the picture data becomes nonsense.
        put("photo-garbled.jpg", overwrite(photo, at, std::string(600, '\x5A')));
        put("photo-badsoi.jpg", overwrite(photo, 0, std::string(2, '\0')));
        // Turns the frame header marker FF C0 into FF 00, a marker that is illegal outside scan
        // data.
        put("photo-sof00.jpg", overwrite(photo, photo.find("\xFF\xC0") + 1, std::string(1, '\0')));
        // What follows the first EOI is not looked at, so the doubled file counts as complete with
        // 1 scan.
        put("photo-twice.jpg", photo + photo);
        put("tiny.jpg", "\xFF\xD8\xFF");

        const std::string png = get("pic.png");
        // Offset 100 lies behind the end of IHDR at 33 and inside the IDAT data.
        put("pic-cut.png", cut(png, 100));
        // 12 bytes is the whole of IEND, so the chain ends cleanly without its closing chunk. The
        // cut at 33 in the next line keeps the signature and IHDR alone.
        put("pic-noiend.png", cut(png, png.size() - 12));
        put("pic-header.png", cut(png, 33));
        // 33 skips the signature and IHDR, 8 the length and type of IDAT, and 20 goes into its
        // data. The length stays right, so the fault shows up in the CRC alone.
        put("pic-flipped.png", overwrite(png, 33 + 8 + 20, "\x01\x02\x03"));

        const std::string mp4 = get("clip.mp4");
        put("clip-nomoov.mp4", cut(mp4, box_offset(mp4, "moov")));
        // Keeps ftyp and the 8-byte header of the free box behind it, a cut that falls cleanly
        // between boxes.
        put("clip-header.mp4", cut(mp4, box_offset(mp4, "free") + 8));
        // Bytes 4 to 7 hold the type of the first box. Its size stays, so the boxes after it can
        // still be found.
        put("clip-noftyp.mp4", overwrite(mp4, 4, "xxxx"));
        put("clip-tiny.mp4", cut(mp4, 10));
        // The same bytes as clip-nomoov.mp4 under another extension. The extension picks the
        // check, so the result is a missing meta box and damaged, where the video is a fragment.
        put("photo-nomoov.heic", cut(mp4, box_offset(mp4, "moov")));
        const std::string m4a = get("tone.m4a");
        put("tone-nomoov.m4a", cut(m4a, box_offset(m4a, "moov")));
        // The moov holds one box that claims 1 byte: a parser that trusts it never moves on.
        put("loop.mp4", cut(mp4, box_offset(mp4, "mdat")) + std::string("\0\0\0\x10moov\0\0\0\x01trak", 16) +
                            std::string(8, '\0'));

        const std::string mpg = get("clip.mpg");
        // ffmpeg writes no program end code (it would hinder concatenation); cameras often do.
        put("clip-end.mpg", mpg + std::string("\0\0\1\xB9", 4));
        // 1500 bytes from the middle of the stream. Whether a pack header falls into them depends
        // on the encoder, so the table accepts either of two fragment texts.
        put("clip-piece.mpg", mpg.substr(mpg.size() / 2 + 100, 1500));

        const std::string zip = get("archive.zip");
        // The archive has no comment, so its last 22 bytes are the end record. Taking 10 away
        // leaves it incomplete.
        put("archive-cut.zip", cut(zip, zip.size() - 10));
        put("archive-headers.zip", cut(zip, 100));
        put("archive-21.zip", cut(zip, 21));
        // End record claiming 65535 entries and a 4 GiB central directory at offset 4 GiB.
        put("archive-absurd.zip", overwrite(zip, zip.size() - 22 + 8, std::string(12, '\xFF')));

        put("empty.jpg", "");
        put("notes.txt", "hello");
        put("README", "no extension");
    }

    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path path_of(const std::string& name) { return *dir_ / kRecovered / name; }

    // The relative name supplies the extension and the thumbnail path, while the first argument is
    // where the bytes are read. The live folder is passed in each call, but live_exists_ says
    // whether it counts.
    PreviewFile inspect(const std::string& name, const PreviewOptions& opt = {}) {
        return check_file_integrity(path_of(name), kRecovered + "/" + name, out_.path(), opt, live_.path(),
                                    live_exists_);
    }

    static TempDir* dir_;
    TempDir out_;
    TempDir live_;
    bool live_exists_ = false;
};

TempDir* RealFiles::dir_ = nullptr;

enum class Match { exact, regex };
// `image` stands for a thumbnail from a fully decoded picture, `shell` for a frame taken from a
// video; they correspond to the two values of thumb_source.
enum class Thumb { none, image, shell };

struct Row {
    const char* name;
    FileStatus status;
    const char* type;
    // Regex rows are for texts with parts that depend on the tools, such as error messages, CRCs
    // or durations.
    Match match;
    std::string detail;
    Thumb thumb;
};

}  // namespace

TEST_F(RealFiles, VerdictsOfOriginalsAndDamagedVariants) {
    using S = FileStatus;
    // The suffix is followed by the thumbnail size: 640 x 480 fitted into 256 gives 256 x 192, and
    // 320 x 200 gives 256 x 160. The 64 x 48 picture is not enlarged.
    const std::string decoded = "；已完整解码并生成缩略图 ";
    const std::string framed = "；已用系统解码器取出画面预览";
    // The same fault can lead to different verdicts by type: a missing moov makes a video a
    // fragment but leaves an m4a damaged. Other damaged or truncated videos still get a thumbnail
    // attempt, whose result is added to the text without changing the verdict.
    const std::vector<Row> rows = {
        // JPEG
        {"photo.jpg", S::complete, "image", Match::exact, "SOI/EOI 齐全，1 个扫描段" + decoded + "256×192（质量 q80）", Thumb::image},
        {"prog.jpg", S::complete, "image", Match::exact, "SOI/EOI 齐全，10 个扫描段" + decoded + "256×192（质量 q80）", Thumb::image},
        {"photo-twice.jpg", S::complete, "image", Match::exact, "SOI/EOI 齐全，1 个扫描段" + decoded + "256×192（质量 q80）", Thumb::image},
        {"photo-cut10.jpg", S::truncated, "image", Match::exact, "标记 FFE0 的段数据超出文件尾（需 16 字节，只剩 6）", Thumb::none},
        {"photo-headers.jpg", S::truncated, "image", Match::exact, "压缩图像数据在 EOI 之前就断了（截断）", Thumb::none},
        {"photo-half.jpg", S::truncated, "image", Match::exact, "压缩图像数据在 EOI 之前就断了（截断）", Thumb::none},
        {"photo-noeoi.jpg", S::truncated, "image", Match::exact, "压缩图像数据在 EOI 之前就断了（截断）", Thumb::none},
        {"photo-badsoi.jpg", S::damaged, "image", Match::exact, "开头不是 JPEG 的 SOI 标记（FF D8）", Thumb::none},
        {"photo-sof00.jpg", S::damaged, "image", Match::exact, "出现了非法的 0x00 标记（截断痕迹）", Thumb::none},
        {"tiny.jpg", S::truncated, "image", Match::exact, "文件只有几个字节，连 SOI 头都不完整", Thumb::none},
        // PNG
        {"pic.png", S::complete, "image", Match::exact, "签名/IHDR/IDAT/IEND 齐全，3 个块 CRC 全通过" + decoded + "256×160（质量 q80）", Thumb::image},
        {"alpha.png", S::complete, "image", Match::exact, "签名/IHDR/IDAT/IEND 齐全，3 个块 CRC 全通过" + decoded + "64×48（质量 q80）", Thumb::image},
        {"pic-cut.png", S::truncated, "image", Match::exact, "IDAT 块的数据越过文件尾（截断）", Thumb::none},
        {"pic-noiend.png", S::damaged, "image", Match::exact, "缺少 IEND 结束块（块链整齐但收尾块丢失）", Thumb::none},
        {"pic-header.png", S::damaged, "image", Match::exact, "缺少 IEND 结束块（块链整齐但收尾块丢失）", Thumb::none},
        {"pic-flipped.png", S::damaged, "image", Match::regex, "IDAT 块 CRC 校验失败（应为 [0-9A-F]{8}，实际 [0-9A-F]{8}）", Thumb::none},
        // ISO base media
        {"clip.mp4", S::struct_complete, "video", Match::exact, "ftyp 与 moov 盒齐全" + framed, Thumb::shell},
        {"fast.mp4", S::struct_complete, "video", Match::exact, "ftyp 与 moov 盒齐全" + framed, Thumb::shell},
        {"clip.mov", S::struct_complete, "video", Match::exact, "ftyp 与 moov 盒齐全" + framed, Thumb::shell},
        {"clip-nomoov.mp4", S::fragment, "video", Match::exact, "找不到 moov 索引盒（视频/照片索引丢失，播放器打不开）（按无效碎片处理）", Thumb::none},
        {"clip-header.mp4", S::fragment, "video", Match::exact, "找不到 moov 索引盒（视频/照片索引丢失，播放器打不开）（按无效碎片处理）", Thumb::none},
        {"clip-tiny.mp4", S::truncated, "video", Match::regex, "文件过短，连第一个盒子都不完整；系统给不出画面（.+）", Thumb::none},
        // No ftyp: damaged, but ffmpeg still finds the frames, and the verdict stays.
        {"clip-noftyp.mp4", S::damaged, "video", Match::exact, "文件头找不到 ftyp 文件类型盒" + framed, Thumb::shell},
        {"loop.mp4", S::struct_complete, "video", Match::regex, "ftyp 与 moov 盒齐全；系统给不出画面（.+）", Thumb::none},
        // A HEIC's index is its meta box; a video's bytes under that name have none.
        {"photo-nomoov.heic", S::damaged, "image", Match::exact, "找不到 meta 索引盒（照片索引丢失，看图软件打不开）", Thumb::none},
        {"tone.m4a", S::struct_complete, "other", Match::exact, "ftyp 与 moov 盒齐全", Thumb::none},
        {"tone-nomoov.m4a", S::damaged, "other", Match::exact, "找不到 moov 索引盒（视频/照片索引丢失，播放器打不开）", Thumb::none},
        // MPEG program stream
        {"clip.mpg", S::struct_complete, "video", Match::regex, "MPEG-PS 视频头与画面齐全，时长约 (1\\.[5-9]|2\\.0) 秒，可见 50 帧；结尾没有结束码（雕刻文件常见，末段可能播不全）" + framed, Thumb::shell},
        {"clip-end.mpg", S::struct_complete, "video", Match::regex, "MPEG-PS 视频头与画面齐全，时长约 (1\\.[5-9]|2\\.0) 秒，可见 50 帧" + framed, Thumb::shell},
        {"two.mpg", S::fragment, "video", Match::regex, "只有 2 帧画面（时长 0\\.[0-4][0-9] 秒），是从视频里切下来的一段碎片", Thumb::none},
        {"clip-piece.mpg", S::fragment, "video", Match::regex, "(只有 pack 头，缺少 sequence 视频头（播放器打不开）|前 1MB 里找不到 MPEG 视频头，只是数据残片)", Thumb::none},
        // ZIP family
        {"archive.zip", S::struct_complete, "other", Match::exact, "找到 ZIP 中央目录结束记录（EOCD）", Thumb::none},
        {"archive-absurd.zip", S::struct_complete, "other", Match::exact, "找到 ZIP 中央目录结束记录（EOCD）", Thumb::none},
        {"letter.docx", S::struct_complete, "doc", Match::exact, "找到 ZIP 中央目录结束记录（EOCD）", Thumb::none},
        {"book.epub", S::struct_complete, "other", Match::exact, "找到 ZIP 中央目录结束记录（EOCD）", Thumb::none},
        {"archive-cut.zip", S::damaged, "other", Match::exact, "找不到 ZIP 中央目录结束记录（EOCD），压缩包结构不完整", Thumb::none},
        {"archive-headers.zip", S::damaged, "other", Match::exact, "找不到 ZIP 中央目录结束记录（EOCD），压缩包结构不完整", Thumb::none},
        {"archive-21.zip", S::truncated, "other", Match::exact, "文件小于 ZIP 最小结构（22 字节）", Thumb::none},
        // No check
        {"clip.mts", S::unchecked, "video", Match::exact, "该类型本期不做完整性判定" + framed, Thumb::shell},
        {"notes.txt", S::unchecked, "doc", Match::exact, "该类型本期不做完整性判定", Thumb::none},
        {"README", S::unchecked, "other", Match::exact, "该类型本期不做完整性判定", Thumb::none},
        {"empty.jpg", S::empty, "image", Match::exact, "0 字节", Thumb::none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PreviewFile f = inspect(row.name);
        EXPECT_EQ(f.name, row.name);
        EXPECT_EQ(f.rel, kRecovered + "/" + row.name);
        EXPECT_EQ(f.type, row.type);
        EXPECT_EQ(f.size, fs::file_size(path_of(row.name)));
        // Compared by name so that a failure prints words instead of numbers.
        EXPECT_EQ(status_name(f.status), status_name(row.status)) << f.detail;
        if (row.match == Match::exact)
            EXPECT_EQ(f.detail, row.detail);
        else
            EXPECT_TRUE(std::regex_match(f.detail, std::regex(row.detail))) << f.detail;

        // The suffix is added to the full name, extension included, so photo.jpg and a photo.png
        // beside it would get different thumbnails.
        const std::string thumb_rel = "thumbs/" + f.rel + ".jpg";
        switch (row.thumb) {
        case Thumb::none:
            EXPECT_FALSE(f.decoded);
            EXPECT_FALSE(f.thumb);
            EXPECT_FALSE(f.video_thumb_ok);
            break;

        case Thumb::image:
            EXPECT_TRUE(f.decoded);
            EXPECT_EQ(f.thumb, thumb_rel);
            EXPECT_EQ(f.thumb_source, "image");
            EXPECT_TRUE(fs::is_regular_file(out_.path() / thumb_rel));
            break;
        case Thumb::shell:
            // `decoded` is about pictures, so it stays false for a video even when a frame was
            // obtained.
            EXPECT_FALSE(f.decoded);
            EXPECT_EQ(f.thumb, thumb_rel);
            EXPECT_EQ(f.thumb_source, "shell");
            EXPECT_TRUE(f.video_thumb_ok);
            EXPECT_FALSE(f.video_thumb_reused);
            EXPECT_TRUE(fs::is_regular_file(out_.path() / thumb_rel));
            break;
        }
        // A video gets a thumbnail attempt exactly when it is not a fragment.
        EXPECT_EQ(f.video_thumb_tried, f.type == "video" && f.status != FileStatus::fragment);
        // In this table a size goes with the complete verdict, which leaves it zero for videos and
        // for pictures cut after their frame header.
        if (f.status == FileStatus::complete) {
            EXPECT_GT(f.width, 0u);
        } else {
            EXPECT_EQ(f.width + f.height, 0u);
        }
        EXPECT_FALSE(f.junk);
        EXPECT_FALSE(f.duplicate_of);
    }
}

// Every marker is in place, so the structure walk passes, but the scan data runs out before the last
// rows (cut and closed with EOI, or overwritten so the decoder loses step): a lenient decoder would
// paint the missing part grey. Such a picture is not decoded and not 完整.
TEST_F(RealFiles, PicturesThatDoNotReallyDecodeAreDamaged) {
    for (const char* name : {"photo-half-eoi.jpg", "photo-garbled.jpg"}) {
        SCOPED_TRACE(name);
        const PreviewFile f = inspect(name);
        EXPECT_EQ(status_name(f.status), "damaged") << f.detail;
        // The decoder's own message follows this prefix and depends on the library, so just the
        // start is compared.
        EXPECT_EQ(f.detail.rfind("结构标记齐全但系统解码失败：", 0), 0u) << f.detail;
        EXPECT_FALSE(f.decoded);
        EXPECT_FALSE(f.thumb);
        // A decode that fails must leave no thumbnail file behind, not merely an unset field.
        EXPECT_FALSE(fs::exists(out_.path() / "thumbs" / kRecovered / (std::string(name) + ".jpg")));
        EXPECT_EQ(f.width, 640u);  // the header's size stays
        EXPECT_EQ(tier_name(f), "possible");
    }
}

TEST_F(RealFiles, PictureSizeComesFromTheDecoder) {
    const PreviewFile f = inspect("photo.jpg");
    // The size recorded is that of the picture itself, not of its 256 x 192 thumbnail.
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 480u);
    const PreviewFile p = inspect("pic.png");
    EXPECT_EQ(p.width, 320u);
    EXPECT_EQ(p.height, 200u);
    EXPECT_EQ(tier_name(f), "confirmed");
}

TEST_F(RealFiles, ThumbnailOptions) {
    PreviewOptions opt;
    // Without thumbnails the picture is not decoded either, so the verdict and the size rest on
    // the structure check and the text has no decoding suffix.
    opt.no_thumbs = true;
    PreviewFile f = inspect("photo.jpg", opt);
    EXPECT_EQ(f.status, FileStatus::complete);
    EXPECT_EQ(f.detail, "SOI/EOI 齐全，1 个扫描段");
    EXPECT_EQ(f.width, 640u);
    EXPECT_FALSE(f.decoded);
    EXPECT_FALSE(f.thumb);
    EXPECT_EQ(tier_name(f), "confirmed");  // a picture whose check passed, even undecoded

    // A video cannot become "confirmed" without a frame, so the same option that leaves the photo
    // confirmed leaves the clip at "possible".
    f = inspect("clip.mp4", opt);
    EXPECT_EQ(f.detail, "ftyp 与 moov 盒齐全");
    EXPECT_FALSE(f.video_thumb_tried);
    EXPECT_EQ(tier_name(f), "possible");

    // The options are reset first because no_thumbs is still set. Fitted into 100, 640 x 480 gives
    // 100 x 75.
    opt = PreviewOptions{};
    opt.thumb_size = 100;
    opt.quality = 55;
    f = inspect("photo.jpg", opt);
    EXPECT_EQ(f.detail, "SOI/EOI 齐全，1 个扫描段；已完整解码并生成缩略图 100×75（质量 q55）");
}

TEST_F(RealFiles, LivePreviewPictureIsTakenOverUnlessEmpty) {
    live_exists_ = true;
    // The live picture is looked up as "<name>.jpg" without the recovered.1 folder. These few
    // bytes are no real JPEG, yet they are accepted: the check here is that the file has content,
    // not that it can be decoded.
    write_file(live_.path() / "clip.mp4.jpg", "\xFF\xD8 picture");
    PreviewFile f = inspect("clip.mp4");
    EXPECT_EQ(f.thumb, "thumbs-live/clip.mp4.jpg");
    EXPECT_EQ(f.thumb_source, "shell");
    EXPECT_TRUE(f.video_thumb_tried);
    EXPECT_TRUE(f.video_thumb_ok);
    EXPECT_TRUE(f.video_thumb_reused);
    EXPECT_EQ(f.detail, "ftyp 与 moov 盒齐全；已复用扫描时取到的画面预览");
    EXPECT_FALSE(fs::exists(out_.path() / "thumbs"));  // nothing was copied or made

    // With the live picture empty, the same clip must get a frame of its own in the output folder.
    write_file(live_.path() / "clip.mp4.jpg", "");
    f = inspect("clip.mp4");
    EXPECT_EQ(f.thumb, "thumbs/" + kRecovered + "/clip.mp4.jpg");  // an empty picture is not taken over
    EXPECT_FALSE(f.video_thumb_reused);

    live_exists_ = false;  // the caller says the folder is not there: it is not consulted
    f = inspect("clip.mp4");
    EXPECT_FALSE(f.video_thumb_reused);

    // A folder named like the picture is no picture.
    live_exists_ = true;
    // Something exists under the expected name but is no regular file, so the frame must be made
    // from the clip itself.
    fs::create_directories(live_.path() / "clip.mov.jpg");
    f = inspect("clip.mov");
    EXPECT_FALSE(f.video_thumb_reused);
    EXPECT_TRUE(f.video_thumb_ok);
}

TEST_F(RealFiles, VideoWithoutAFrameIsTriedTwiceAndKeepsItsVerdict) {
    // A steady clock is used because a change of the system time would distort the measured wait.
    const auto start = std::chrono::steady_clock::now();
    const PreviewFile f = inspect("clip-tiny.mp4");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(f.status, FileStatus::truncated);
    EXPECT_FALSE(f.video_thumb_ok);
    EXPECT_TRUE(f.video_thumb_tried);
    EXPECT_FALSE(f.thumb);
    EXPECT_GE(waited, std::chrono::milliseconds(150));  // the pause between the two attempts
    // Two failed attempts must not leave a partial picture in the output folder.
    EXPECT_FALSE(fs::exists(out_.path() / "thumbs" / kRecovered / "clip-tiny.mp4.jpg"));
}

// ---- files larger than the whole-file limit (sparse, so they cost no disk) ----

TEST(LargeFiles, HeadAndTailOnlyOrNotChecked) {
    TempDir dir, out;
    // 200 MiB is above the 96 MiB limit for whole-file checks, so these files are judged from
    // their first and last megabyte or not at all.
    const uint64_t big = 200ull << 20;
    // The order matters: the head is written, the file is stretched to big minus the tail, and the
    // tail is then appended. It thus ends exactly at 200 MiB, with a hole in between that reads as
    // zeros.
    auto sparse = [&](const std::string& name, const std::string& head, const std::string& tail) {
        const fs::path p = dir / name;
        write_file(p, head);
        fs::resize_file(p, big - tail.size());
        std::FILE* f = std::fopen(p.c_str(), "ab");
        std::fwrite(tail.data(), 1, tail.size(), f);
        std::fclose(f);
        EXPECT_EQ(fs::file_size(p), big);
    };
    // The tail is a complete 22-byte end record. The explicit length 4 and the 18 added zeros are
    // needed because a plain literal would stop at a zero byte.
    sparse("big.zip", "PK\3\4", std::string("PK\5\6", 4) + std::string(18, '\0'));
    // Has a correct start and end, but a JPEG can be judged only by walking its markers, so the
    // expected result is unchecked.
    sparse("big.jpg", "\xFF\xD8\xFF\xE0", "\xFF\xD9");
    sparse("big.png", "\x89PNG", "");
    // The literal is split after \x18 because the "f" of ftyp is a hex digit and would be read as
    // part of the escape. 12 bytes are the size field and "ftypisom".
    sparse("big.mp4", std::string("\0\0\0\x18" "ftypisom", 12), "");
    sparse("big.m4v", std::string("\0\0\0\x18" "ftypisom", 12), "moov");
    sparse("big.docx", "PK\3\4", "no end record");

    // An MPEG program stream whose first and last megabytes are those of a real clip: the clock of
    // the last pack in the tail gives the duration, whatever lies between.
    testsupport::sh(ffmpeg(std::string(kTestSrc) + " -t 2 -f mpeg '" + (dir / "clip.mpg").string() + "'"));
    const std::string mpg = read_file(dir / "clip.mpg");
    // The whole clip is the head and its second half is the tail. The expected count is 50, so
    // pictures that appear again in the tail are not added.
    sparse("big.mpg", mpg, mpg.substr(mpg.size() / 2));

    PreviewOptions opt;
    // Keeps the test to the structure verdicts; the videos would otherwise also get a thumbnail
    // attempt.
    opt.no_thumbs = true;
    auto inspect = [&](const std::string& name) {
        return check_file_integrity(dir / name, name, out.path(), opt, dir / "thumbs-live", false);
    };
    struct Case {
        const char* name;
        FileStatus status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"big.zip", FileStatus::struct_complete, "文件尾部找到 ZIP 中央目录结束记录（EOCD）（大文件只校验头尾）"},
        {"big.docx", FileStatus::damaged, "找不到 ZIP 中央目录结束记录（EOCD），压缩包结构不完整（大文件只校验头尾）"},
        {"big.jpg", FileStatus::unchecked, "文件过大（200.0 MB），未做完整性判定"},
        {"big.png", FileStatus::unchecked, "文件过大（200.0 MB），未做完整性判定"},
        {"big.mp4", FileStatus::fragment,
         "文件头 1MB 与尾部 1MB 内都找不到 moov 索引盒（索引可能已丢失）（大文件只校验头尾）（按无效碎片处理）"},
        {"big.m4v", FileStatus::struct_complete, "ftyp 与 moov 盒齐全（大文件只校验头尾）"},
    };
    for (const auto& c : cases) {
        const PreviewFile f = inspect(c.name);
        EXPECT_EQ(f.size, big) << c.name;
        EXPECT_EQ(f.status, c.status) << c.name;
        EXPECT_EQ(f.detail, c.detail) << c.name;
    }
    const PreviewFile m = inspect("big.mpg");
    EXPECT_EQ(m.status, FileStatus::struct_complete);
    EXPECT_TRUE(std::regex_match(m.detail, std::regex("MPEG-PS 视频头与画面齐全，时长约 (1\\.[5-9]|2\\.0) 秒，可见 50 帧"
                                                      "；结尾没有结束码（雕刻文件常见，末段可能播不全）")))
        << m.detail;
}

// ---- hostile pictures: each ends in a verdict, without decoding what it claims ----

TEST(HostilePictures, BombsAreRefusedNotDecoded) {
    TempDir dir, out;
    // A real 64 x 48 JPEG whose frame header claims 65535 x 65535.
    sh("convert -size 64x48 plasma: '" + (dir / "small.jpg").string() + "'");
    std::string jpeg = read_file(dir / "small.jpg");
    // From the marker, 2 bytes of marker, 2 of length and 1 of precision come before the height
    // and width, hence the replacement of 4 bytes at sof + 5 below. The segment's length is
    // untouched, so the marker chain stays valid.
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    jpeg.replace(sof + 5, 4, "\xFF\xFF\xFF\xFF");
    write_file(dir / "huge.jpg", jpeg);
    // A PNG of 20000 x 20000 grey pixels, all zero: 400 MB of pixels in well under a megabyte of zlib.
    sh("python3 - '" + (dir / "bomb.png").string() + "' <<'EOF'\n"
       "import sys, zlib, struct\n"
       "w = h = 20000\n"
       "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
       "z = zlib.compressobj(9); row = b'\\0' * (w + 1); data = b''.join(z.compress(row) for _ in range(h)) + z.flush()\n"
       "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0))"
       " + chunk(b'IDAT', data) + chunk(b'IEND', b''))\n"
       "EOF");
    // Confirms that the bomb is really small on disk; a large file would be refused for its size
    // and the pixel limit would go untested.
    ASSERT_LT(fs::file_size(dir / "bomb.png"), 2u << 20);

    for (const char* name : {"huge.jpg", "bomb.png"}) {
        SCOPED_TRACE(name);
        const PreviewFile f = check_file_integrity(dir / name, name, out.path(), PreviewOptions{}, dir.path(), false);
        // The decoder fails on the JPEG; the PNG is never decoded, being over the decoders' limit, so
        // nothing is known about it beyond its structure.
        if (std::string(name) == "huge.jpg") {
            EXPECT_EQ(f.status, FileStatus::damaged);
            EXPECT_EQ(f.detail.rfind("结构标记齐全但系统解码失败：", 0), 0u) << f.detail;
        } else {
            EXPECT_EQ(f.status, FileStatus::unchecked);
            // 20000 x 20000 is 400 million pixels, above the limit of 268 million. The structure
            // text comes first, so this part is searched for anywhere in the detail.
            EXPECT_NE(f.detail.find("；图片太大，超出解码上限（20000×20000 像素，上限 268 百万像素），未做解码检查"),
                      std::string::npos)
                << f.detail;
        }
        EXPECT_FALSE(f.decoded);
        EXPECT_FALSE(f.thumb);
        // The header's size stays, so the user sees what the file claims to be.
        EXPECT_EQ(f.width, std::string(name) == "huge.jpg" ? 65535u : 20000u);
        EXPECT_EQ(tier_name(f), "possible");
    }
}

// ---- situations around the file ----

TEST(Situations, LengthThatCannotBeReadIsNotEmpty) {
    TempDir dir;
    // A folder where a file was expected: its length cannot be read, which is not the same as empty.
    fs::create_directories(dir / "f1.jpg");
    PreviewFile f = check_file_integrity(dir / "f1.jpg", "f1.jpg", dir.path(), PreviewOptions{}, dir.path(), false);
    EXPECT_EQ(f.status, FileStatus::unchecked);
    // The size is 0 because none could be read. A caller must go by the status to tell this from
    // an empty file.
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.detail.rfind("读不到文件信息: ", 0), 0u) << f.detail;
    // A missing file is treated the same way, and although its name says video, no thumbnail is
    // attempted.
    f = check_file_integrity(dir / "gone.mp4", "gone.mp4", dir.path(), PreviewOptions{}, dir.path(), false);
    EXPECT_EQ(f.status, FileStatus::unchecked);
    EXPECT_FALSE(f.video_thumb_tried);
}

TEST(Situations, PictureWhoseThumbnailFindsNoRoomStaysComplete) {
    // Mounting a file system needs root, so the test is skipped without it.
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir dir;
    const fs::path full = dir / "full";
    const testsupport::Mounted small("tmpfs", full, "tmpfs", "size=64k");
    // Even root may be refused the mount, for instance in a container, and that is no failure of
    // the code under test.
    if (!small.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.error();
    (void)std::system(("dd if=/dev/zero of='" + (full / "filler").string() + "' bs=4k 2>/dev/null").c_str());
    fs::create_directories(full / "thumbs");  // a folder fits, a picture no longer does

    sh("convert -seed 3 -size 640x480 plasma: -quality 90 '" + (dir / "f10.jpg").string() + "'");
    // The picture is read from a folder with room, and the full file system is just the output.
    // The failure therefore belongs to the thumbnail and must not count against the file.
    const PreviewFile f = check_file_integrity(dir / "f10.jpg", "f10.jpg", full, PreviewOptions{}, dir.path(), false);
    EXPECT_EQ(f.status, FileStatus::complete);
    EXPECT_EQ(f.detail, "SOI/EOI 齐全，1 个扫描段；缩略图没生成（暂存空间不足），文件本身可能没问题");
    EXPECT_FALSE(f.decoded);
    EXPECT_FALSE(f.thumb);
    EXPECT_EQ(f.width, 640u);
    // The tier stays "confirmed" without a thumbnail because the structure check itself was
    // passed.
    EXPECT_EQ(tier_name(f), "confirmed");
}

TEST(Situations, GoodPictureIsNotDamagedWhenItsThumbnailCannotBeWritten) {
    TempDir dir;
    sh("convert -seed 3 -size 640x480 plasma: -quality 90 '" + (dir / "f10.jpg").string() + "'");
    // A name one byte short of the limit: its thumbnail's name ("<name>.jpg") is too long.
    const std::string long_name = std::string(251, 'a') + ".jpg";
    // The name has 251 + 4 = 255 bytes, which Linux file systems accept. With ".jpg" added the
    // thumbnail's name would have 259 and cannot be created.
    fs::copy_file(dir / "f10.jpg", dir / long_name);
    const PreviewFile f = check_file_integrity(dir / long_name, long_name, dir / "out", PreviewOptions{}, dir.path(), false);
    EXPECT_EQ(f.status, FileStatus::complete);
    // The text must blame the writing of the thumbnail. A decoding failure would have made the
    // status damaged.
    EXPECT_NE(f.detail.find("；缩略图没写成（缩略图写盘失败"), std::string::npos) << f.detail;
    EXPECT_FALSE(f.thumb);
}

TEST(Situations, PhoneHeifPicturesAreJudgedByTheirMetaBoxAndDecoded) {
    SKIP_UNLESS(testsupport::why_no_tool("heif-enc"));
    TempDir dir;
    sh("convert -seed 5 -size 640x480 plasma: '" + (dir / "src.png").string() + "' && heif-enc -q 60 '" +
       (dir / "src.png").string() + "' -o '" + (dir / "f20.heic").string() + "' >/dev/null");
    const std::string heic = read_file(dir / "f20.heic");
    // One variant loses its second half; the other keeps the first 24 bytes and has zeros for the
    // rest. Its length is therefore unchanged, and the missing meta box is the fault to be found.
    write_file(dir / "cut.heic", heic.substr(0, heic.size() / 2));
    write_file(dir / "nometa.heic", heic.substr(0, 24) + std::string(heic.size() - 24, '\0'));

    const PreviewFile good = check_file_integrity(dir / "f20.heic", "f20.heic", dir / "out", PreviewOptions{}, dir.path(), false);
    EXPECT_EQ(good.status, FileStatus::complete) << good.detail;
    EXPECT_TRUE(good.decoded);
    EXPECT_EQ(good.thumb, "thumbs/f20.heic.jpg");
    EXPECT_EQ(good.width, 640u);
    EXPECT_EQ(tier_name(good), "confirmed");

    PreviewOptions no_thumbs;
    no_thumbs.no_thumbs = true;
    // The same file without decoding reaches struct_complete, so for HEIC the complete verdict
    // above comes from the decoder and not from the box check.
    EXPECT_EQ(check_file_integrity(dir / "f20.heic", "f20.heic", dir / "out", no_thumbs, dir.path(), false).status,
              FileStatus::struct_complete);
    EXPECT_EQ(check_file_integrity(dir / "cut.heic", "cut.heic", dir / "out", PreviewOptions{}, dir.path(), false).status,
              FileStatus::truncated);
    EXPECT_EQ(check_file_integrity(dir / "nometa.heic", "nometa.heic", dir / "out", PreviewOptions{}, dir.path(), false).status,
              FileStatus::damaged);
}
