// Thumbnails of real files made at test time by ImageMagick and ffmpeg, checked by reading the written
// JPEGs back with ImageMagick (a decoder independent of the one under test).
#include "engine/judge/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>

#include "base/exitcodes.h"
#include "engine/judge/jpegthumb.h"
#include "platform/asuser.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using salvor::thumb_target_size;
using salvor::thumbnail_from_image;
using salvor::thumbnail_from_shell;
using testsupport::read_file;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// As salvor itself starts: before any thread, so every picture below goes through the loaders it has.
const bool kOnlyOurModules = (salvor::load_only_our_picture_modules(), true);

// The zeros and the empty format stay in place when the output does not begin with numbers, so a
// thumbnail that could not be read never equals an expected size.
struct Decoded {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string format;
};

// Reads a written thumbnail with ImageMagick, failing on any decoder warning.
Decoded identify(const fs::path& p) {
    // Diagnostics are folded into the text that is parsed, so a complaint printed ahead of the
    // numbers breaks the parsing instead of going unnoticed. The path sits in single quotes and
    // must not contain one itself.
    std::istringstream in(sh("identify -regard-warnings -format '%w %h %m' '" + p.string() + "' 2>&1"));
    Decoded d;
    in >> d.width >> d.height >> d.format;
    return d;
}

// Builds the shell command that region_mean() runs. A 40x20 region at 0,0 becomes "-crop
// 40x20+0+0"; turning it grey first makes the mean a single brightness whatever the colours.
std::string fmt_crop(const fs::path& p, int x, int y, int w, int h) {
    return "convert '" + p.string() + "' -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
           std::to_string(x) + "+" + std::to_string(y) + " -colorspace gray -format '%[fx:mean]' info:";
}

// Mean brightness (0..1) of a w x h region at x, y.
double region_mean(const fs::path& p, int x, int y, int w, int h) {
    // std::stod throws when the output does not start with a number, so a failed command ends the
    // test instead of passing for brightness 0.
    return std::stod(sh(fmt_crop(p, x, y, w, h)));
}

// The extension of `name` picks the format ImageMagick writes. `convert_args` goes to the shell as
// it is, so callers quote their own -draw expressions.
std::string make_image(const TempDir& dir, const std::string& name, const std::string& convert_args) {
    const fs::path p = dir / name;
    sh("convert " + convert_args + " '" + p.string() + "'");
    return p.string();
}

// One second of test pattern at 25 frames a second. `extra` stands after the input and before the
// output path, so ffmpeg applies it to the output; the extension of `name` picks the container.
// With yuv420p both sides of `size` must be even.
std::string make_video(const TempDir& dir, const std::string& name, const std::string& size,
                       const std::string& extra = "") {
    const fs::path p = dir / name;
    sh("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=" + size +
       ":rate=25 -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + extra + " -y '" + p.string() + "'");
    return p.string();
}

// The CRC that PNG chunks carry, over the half-open range [from, to).
uint32_t crc32(const std::string& data, size_t from, size_t to) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = from; i < to; ++i) {
        c ^= uint8_t(data[i]);
        // 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // mixed in without a branch. The bits run low end first, hence the right shift and the
        // reversed form of the polynomial.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Overwrites `bytes` bytes in place, highest first: 60000 (0xEA60) in two bytes is EA 60. The
// length of the string does not change and nothing checks it, so at + bytes must lie within it.
void put_be(std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + size_t(i)] = char((v >> (8 * (bytes - 1 - i))) & 0xFF);
}

// A JPEG whose frame header claims `w` x `h` (the scan data stays that of a small picture).
std::string jpeg_claiming(const std::string& small, uint16_t w, uint16_t h) {
    std::string s = small;
    // Starts past the two SOI bytes and takes the first FF C0 (baseline) or FF C2 (progressive)
    // pair. The bound i + 9 < size keeps the last byte written, i + 8, inside the string.
    for (size_t i = 2; i + 9 < s.size(); ++i) {
        if (uint8_t(s[i]) == 0xFF && (uint8_t(s[i + 1]) == 0xC0 || uint8_t(s[i + 1]) == 0xC2)) {
            // After the marker come two length bytes and one precision byte, so height is at i + 5
            // and width at i + 7. JPEG stores the height first.
            put_be(s, i + 5, h, 2);
            put_be(s, i + 7, w, 2);
            return s;
        }
    }
    // This failure does not stop the test: the caller gets the unchanged picture back and the rest
    // of its checks still run.
    ADD_FAILURE() << "no frame header";
    return s;
}

// A PNG whose IHDR claims `w` x `h`, with a correct CRC so only the size is wrong.
std::string png_claiming(const std::string& small, uint32_t w, uint32_t h) {
    std::string s = small;
    // Eight signature bytes, four of chunk length and four of chunk type put the width at 16 and
    // the height at 20.
    put_be(s, 16, w, 4);
    put_be(s, 20, h, 4);
    // The CRC covers the chunk type and its 13 data bytes, 12 up to 29, and is stored right behind
    // them. It has to be computed after both sizes are written.
    put_be(s, 29, crc32(s, 12, 29), 4);
    return s;
}

// Inserts an EXIF block with the given orientation right after SOI.
std::string with_orientation(const std::string& jpeg, uint16_t orientation) {
    // A little-endian TIFF header whose directory starts at offset 8, directly behind it. The
    // lengths are given explicitly because a plain literal would end at its first NUL.
    std::string tiff = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
    tiff += std::string("\x01\0", 2);                            // one entry
    tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);          // 0x0112 SHORT, count 1
    // A SHORT fills the first two of the four value bytes, low byte first; the other two are
    // padding.
    tiff += char(orientation & 0xFF), tiff += char(orientation >> 8), tiff += std::string(2, '\0');
    tiff += std::string(4, '\0');                                // no next IFD
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    std::string app1 = "\xFF\xE1";
    // The segment length counts its own two bytes but not the marker: 32 bytes of payload give 34,
    // written 00 22. It is big-endian although the TIFF data inside is little-endian.
    app1 += char((payload.size() + 2) >> 8), app1 += char((payload.size() + 2) & 0xFF);
    return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

bool no_leftovers(const fs::path& dir) {
    // Iterating a folder that does not exist would throw, and a run that failed before creating it
    // has left nothing behind.
    if (!fs::exists(dir)) return true;
    // Empty folders may stay. Looking at regular files of whatever name also finds a half-written
    // temporary file next to a target.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) return false;
    return true;
}

}  // namespace

TEST(ThumbTargetSize, ArithmeticTable) {
    struct Case {
        // Source width and height, the limit for the longer side, and the expected result. The
        // shorter side is scaled by the same ratio: 4000x3000 with limit 256 gives 3000 * 256 /
        // 4000 = 192.
        uint32_t w, h, m, tw, th;
    };
    const Case cases[] = {
        {100, 50, 256, 100, 50},    // never enlarged
        {256, 256, 256, 256, 256},  // exactly the limit
        {4000, 3000, 256, 256, 192}, {3000, 4000, 256, 192, 256}, {1000, 1000, 256, 256, 256},
        {10000, 10, 256, 256, 1},    // rounds to 0, becomes 1
        {10, 10000, 256, 1, 256},
        {300, 200, 256, 256, 171},   // 170.67 rounds up
        {1000, 500, 333, 333, 167},  // 166.5 rounds half away from zero
        {4000000000u, 3000000000u, 1024, 1024, 768},  // the product needs 64 bits
    };
    for (const auto& c : cases) {
        const auto [tw, th] = thumb_target_size(c.w, c.h, c.m);
        EXPECT_EQ(tw, c.tw) << c.w << "x" << c.h << " m=" << c.m;
        EXPECT_EQ(th, c.th) << c.w << "x" << c.h << " m=" << c.m;
    }
}

// googletest builds a new fixture for each test, so every test has its own folder and file names
// such as plain.jpg can be used again.
class PictureThumbs : public ::testing::Test {
protected:
    void SetUp() override { SKIP_UNLESS(testsupport::why_no_tool("convert")); }
    TempDir dir;
};

TEST_F(PictureThumbs, CameraSizeJpegAtEverySize) {
    const auto src = make_image(dir, "big.jpg", "-size 4000x3000 gradient:red-blue -quality 90");
    // The expected sizes are 32x24, 256x192 and 1024x768. The thumbs folder is not made here, so
    // the first round also needs it created.
    for (uint32_t m : {32u, 256u, 1024u}) {
        const fs::path out = dir / "thumbs" / fmt::format("big-{}.jpg", m);
        auto r = thumbnail_from_image(src, out, m, 80);
        ASSERT_TRUE(r.ok()) << r.error();
        // The source size reported is that of the picture itself, even if it was decoded at a
        // reduced scale on the way to the thumbnail.
        EXPECT_EQ(r->src_width, 4000u);
        EXPECT_EQ(r->src_height, 3000u);
        const auto [tw, th] = thumb_target_size(4000, 3000, m);
        EXPECT_EQ(r->width, tw);
        EXPECT_EQ(r->height, th);
        const auto d = identify(out);
        EXPECT_EQ(d.format, "JPEG");
        // The width is the longer side of this picture, so it must come out as exactly the limit.
        EXPECT_EQ(d.width, m);
        EXPECT_EQ(d.height, th);
    }
}

TEST_F(PictureThumbs, SmallPictureIsNotEnlargedAndFoldersAreCreated) {
    const auto src = make_image(dir, "small.png", "-size 100x50 xc:green");
    const fs::path named = dir / "small.png[shrink=8]";  // brackets are part of the name, not options
    // After the rename no plain small.png is left, so a loader that cut off the brackets as
    // options would find no file.
    fs::rename(src, named);
    const fs::path out = dir / "out" / "thumbs" / "recovered.1" / "small.png.jpg";
    auto r = thumbnail_from_image(named, out, 256, 80);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->width, 100u);
    EXPECT_EQ(r->height, 50u);
    const auto d = identify(out);
    EXPECT_EQ(d.width, 100u);
    EXPECT_EQ(d.height, 50u);
}

TEST_F(PictureThumbs, PngAlphaIsShownOnWhite) {
    const auto src = make_image(dir, "alpha.png",
                                "-size 300x200 xc:none -fill black -draw 'rectangle 100,50 200,150'");
    const fs::path out = dir / "alpha.png.jpg";
    auto r = thumbnail_from_image(src, out, 256, 90);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->width, 256u);
    EXPECT_EQ(r->height, 171u);
    EXPECT_EQ(identify(out).format, "JPEG");
    // JPEG has no alpha, so transparent pixels must be given a colour; without a white background
    // they could come out black and be lost against the square.
    EXPECT_GT(region_mean(out, 0, 0, 40, 20), 0.95);     // transparent corner
    // The scale is 256 / 300, which puts the square at about x 85 to 171 and y 43 to 128. The
    // region from 118,65 to 138,85 lies well inside, clear of the blurred edges.
    EXPECT_LT(region_mean(out, 118, 65, 20, 20), 0.1);  // the opaque black square
}

TEST_F(PictureThumbs, ExifOrientationMakesAPortraitThumbnail) {
    // Stored landscape, white on the left; orientation 6 means "rotate 90 degrees clockwise to view".
    const auto plain = make_image(dir, "plain.jpg", "-size 400x300 xc:black -fill white -draw 'rectangle 0,0 99,299'");
    const fs::path src = dir / "portrait.jpg";
    write_file(src, with_orientation(read_file(plain), 6));
    // Checks the hand-made EXIF block with ImageMagick first; RightTop is its name for orientation
    // 6. A malformed block then shows up here and not as a thumbnail that was not turned.
    ASSERT_NE(sh("identify -format '%[orientation]' '" + src.string() + "'").find("RightTop"), std::string::npos);

    const fs::path out = dir / "portrait.jpg.jpg";
    auto r = thumbnail_from_image(src, out, 256, 80);
    ASSERT_TRUE(r.ok()) << r.error();
    // The size is reported as viewed: 400x300 in the file becomes 300x400 once turned, which
    // scales to 192x256.
    EXPECT_EQ(r->src_width, 300u);
    EXPECT_EQ(r->src_height, 400u);
    const auto d = identify(out);
    EXPECT_EQ(d.width, 192u);
    EXPECT_EQ(d.height, 256u);
    // The band is 100 of 400 rows after turning, so 64 of 256 in the thumbnail. The bright check
    // stays within the first 40 rows, the dark one starts at 100.
    EXPECT_GT(region_mean(out, 0, 0, 192, 40), 0.9);     // the white band is now on top
    EXPECT_LT(region_mean(out, 0, 100, 192, 100), 0.1);
}

// The live preview's JPEG path takes a plain camera JPEG with libjpeg alone and leaves what it does not
// take exactly to the full path; a broken JPEG fails on either. The thumbnails agree in size and show
// the same picture.
TEST_F(PictureThumbs, LiveThumbnailsAgreeWithTheFullPath) {
    const auto plain = make_image(dir, "plain.jpg", "-size 1600x1200 xc:black -fill white -draw 'rectangle 0,0 399,1199'");
    write_file(dir / "upright.jpg", with_orientation(read_file(plain), 1));
    write_file(dir / "rotated.jpg", with_orientation(read_file(plain), 6));
    write_file(dir / "cut.jpg", read_file(plain).substr(0, read_file(plain).size() / 2));
    make_image(dir, "grey.jpg", "-size 640x480 gradient:black-white -colorspace Gray");
    // At 256 the width is 30 * 256 / 2000 = 3.84, so 4 pixels: an extreme shape on which the two
    // paths must still round alike.
    make_image(dir, "tall.jpg", "-size 30x2000 gradient:red-blue");
    make_image(dir, "cmyk.jpg", "-size 640x480 gradient:red-blue -colorspace CMYK");
    make_image(dir, "progressive.jpg", "-size 640x480 gradient:red-blue -interlace JPEG");
    make_image(dir, "small.png", "-size 64x48 gradient:red-blue");
    struct Case {
        const char* name;
        // Whether jpeg_thumbnail() takes the file itself. It is not looked at for small.png, which
        // is never handed to it.
        bool libjpeg_alone;
        // Whether a thumbnail comes out; live and full path must agree on this.
        bool made;
    };
    const Case cases[] = {
        {"plain.jpg", true, true},    {"upright.jpg", true, true},       {"grey.jpg", true, true},
        {"tall.jpg", true, true},     {"cut.jpg", true, false},          {"rotated.jpg", false, true},
        {"cmyk.jpg", false, true},    {"progressive.jpg", false, true},  {"small.png", false, true},
    };
    for (const auto& c : cases) {
        const fs::path src = dir / c.name;
        if (std::string_view(c.name).ends_with(".jpg")) {
            // A value means that the file was taken, not that it worked: cut.jpg is expected to
            // have one although no thumbnail comes of it.
            EXPECT_EQ(salvor::jpeg_thumbnail(src, 256, 80).has_value(), c.libjpeg_alone) << c.name;
        }
        // Separate folders keep the results apart, so a failure on one path cannot be hidden by a
        // file the other path wrote.
        const fs::path live = dir / "live" / c.name, full = dir / "full" / c.name;
        const auto l = salvor::live_thumbnail_from_image(src, live, 256, 80);
        const auto f = thumbnail_from_image(src, full, 256, 80);
        ASSERT_EQ(l.ok(), c.made) << c.name << ": " << (l.ok() ? "" : l.error());
        ASSERT_EQ(f.ok(), c.made) << c.name;
        if (::geteuid() == 0) {
            // Root working for a user: the picture helper decodes as her, a file only root may read
            // included, and the thumbnail or the error is the same.
            ::chmod(src.c_str(), 0600);
            ::setenv("PKEXEC_UID", "65534", 1);
            const fs::path helped = dir / "helped" / c.name;
            // PKEXEC_UID is set around this one call. `l` was made without it and is the baseline;
            // leaving it set would change how the live and full thumbnails of the next case are
            // made.
            const auto h = salvor::live_thumbnail_from_image(src, helped, 256, 80);
            ::unsetenv("PKEXEC_UID");
            ASSERT_EQ(h.ok(), c.made) << c.name << ": " << (h.ok() ? "" : h.error());
            if (c.made) {
                EXPECT_EQ(std::tie(h->src_width, h->src_height, h->width, h->height),
                          std::tie(l->src_width, l->src_height, l->width, l->height))
                    << c.name;
                // Byte for byte, unlike the comparison with the full path below: going through the
                // helper must not change the encoded result at all.
                EXPECT_EQ(read_file(helped), read_file(live)) << c.name;
            } else {
                EXPECT_EQ(h.error(), l.error()) << c.name;
                EXPECT_FALSE(fs::exists(helped)) << c.name;
            }
        }
        if (!c.made) {
            EXPECT_EQ(l.error(), f.error()) << c.name;
            EXPECT_FALSE(fs::exists(live)) << c.name;
            // The checks below read the values of `l` and `f`, which a failed result does not
            // have.
            continue;
        }
        EXPECT_EQ(std::tie(l->src_width, l->src_height, l->width, l->height),
                  std::tie(f->src_width, f->src_height, f->width, f->height))
            << c.name;
        const auto dl = identify(live);
        EXPECT_EQ(std::tie(dl.width, dl.height), std::tie(f->width, f->height)) << c.name;
        // Compares two opposite corners; for plain.jpg that is white at 0,0 and black at 248,184.
        // std::max keeps the offset from going negative for tall.jpg, which is 4 pixels wide. The
        // tolerance is there because the two paths need not produce identical pixels.
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{std::max(0, int(f->width) - 8), std::max(0, int(f->height) - 8)}})
            EXPECT_NEAR(region_mean(live, x, y, 8, 8), region_mean(full, x, y, 8, 8), 0.06) << c.name << " at " << x;
    }
}

// The field `name` of a /proc/<pid>/status text, blanks at its ends left out.
std::string status_field(const std::string& status, const std::string& name) {
    for (const std::string& line : testsupport::lines_of(status))
        if (line.starts_with(name + ":")) {
            // Starts behind the colon: in "Uid:\t1000\t1000" the name has 3 letters, the search
            // begins at 4 and the value at 5. Tabs between the numbers are kept, and callers
            // compare with them in place.
            const size_t from = line.find_first_not_of(" \t", name.size() + 1);
            const size_t to = line.find_last_not_of(" \t");
            // A field that is there but blank gives an empty string, which is what Groups must
            // look like for a user with no groups.
            return from == std::string::npos ? "" : line.substr(from, to + 1 - from);
        }
    // The marker differs from the expected ids, groups and capability masks, so a missing field,
    // or a report that stayed empty, fails the comparison and names the field.
    return "(no " + name + ")";
}

// Root working for a user starts the decoders of carved files as hers: the dynamic loader reports the
// ids and capabilities each helper started with before it loads a library of the helper's.
TEST(DecoderHelpers, AreHersFromTheirFirstInstruction) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: root starts the helpers for her";
    SKIP_UNLESS(testsupport::why_no_tool("ffmpeg"));
    TempDir dir;
    // The report lies in this folder and is written by a process that has her ids, so others must
    // be able to enter it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path picture = make_image(dir, "a.jpg", "-size 640x480 gradient:red-blue");
    const fs::path video = make_video(dir, "c.mp4", "320x240");
    struct Case {
        // Names the report and the thumbnail and labels failures; which helper really runs follows
        // from the call in `make`.
        const char* helper;
        std::function<bool(const fs::path& thumb)> make;
    };
    const Case cases[] = {
        {"salvor-picture", [&](const fs::path& t) { return salvor::live_thumbnail_from_image(picture, t, 256, 80).ok(); }},
        {"salvor-frame", [&](const fs::path& t) { return thumbnail_from_shell(video, t, 256, 80).ok(); }},
    };
    // Joined by single blanks, as the kernel prints the Groups line; status_field() removes the
    // blank at its end.
    std::string her_groups;
    for (gid_t g : platform::groups_of({testsupport::kUser, testsupport::kUser}))
        her_groups += (her_groups.empty() ? "" : " ") + std::to_string(g);
    for (const Case& c : cases) {
        const fs::path report = dir / (std::string(c.helper) + ".status");
        write_file(report, "");
        // The file is made by root but written under her ids. The mode is set with chmod because
        // the umask would take bits away from one given at creation.
        ASSERT_EQ(::chmod(report.c_str(), 0666), 0);
        ::setenv("PKEXEC_UID", std::to_string(testsupport::kUser).c_str(), 1);
        ::setenv("LD_AUDIT", FIRST_IDS_AUDIT, 1);
        ::setenv("FIRST_IDS_REPORT", report.c_str(), 1);
        // The dynamic loader reads LD_AUDIT when a program starts, so setting it here affects the
        // processes started by this call and not the test itself, which is already running.
        const bool made = c.make(dir / "thumbs" / (std::string(c.helper) + ".jpg"));
        // Cleared before anything else is started, or later commands would load the audit library
        // too and could write to the report.
        for (const char* name : {"PKEXEC_UID", "LD_AUDIT", "FIRST_IDS_REPORT"}) ::unsetenv(name);
        // Not fatal, so the ids in the report are still compared when the thumbnail fails; they
        // may well explain why.
        EXPECT_TRUE(made) << c.helper;
        const std::string status = read_file(report);
        const std::string her = std::to_string(testsupport::kUser);
        // The kernel lists the real, effective, saved and filesystem id. All four must be hers:
        // with just the effective one changed, a process could switch back to root.
        const std::string all_hers = her + "\t" + her + "\t" + her + "\t" + her;
        EXPECT_EQ(status_field(status, "Uid"), all_hers) << c.helper;
        EXPECT_EQ(status_field(status, "Gid"), all_hers) << c.helper;
        EXPECT_EQ(status_field(status, "Groups"), her_groups) << c.helper;
        // The bounding and ambient sets are checked as well, since they decide what a later exec
        // could bring back.
        for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
            EXPECT_EQ(status_field(status, caps), "0000000000000000") << c.helper << " " << caps;
        // With this flag set, an exec cannot gain privileges, not even through a setuid program.
        EXPECT_EQ(status_field(status, "NoNewPrivs"), "1") << c.helper;
    }
}

// Root that starts a helper for her some other way gets nothing decoded: the helper ends at once, and
// reads nothing of the file it was handed (a pipe nobody writes to would hold a reader for good).
TEST(DecoderHelpers, StartedAsRootForHerTheyDecodeNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const std::vector<std::string>& argv : {std::vector<std::string>{SALVOR_PICTURE_HELPER, "256", "80"},
                                                 std::vector<std::string>{SALVOR_FRAME_HELPER, "c.mp4", "256"}}) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        // `feed` stays open until the end of the round. If it were closed, a read on the empty
        // pipe would return end of file at once, and a helper that does read would go unnoticed.
        const platform::Fd file(pipe_fds[0]), feed(pipe_fds[1]);
        platform::SpawnRequest req;
        req.argv = argv;
        // Her id is named, but the helper is started directly and so still has root's ids, which
        // is the situation it has to refuse.
        req.env = {"PKEXEC_UID=" + std::to_string(testsupport::kUser)};
        req.inherit_fds = {file.get()};
        const auto outcome = platform::run_helper(std::move(req), 1 << 20, 10000);
        // Running into the time limit is the sign that the helper tried to read from the pipe.
        EXPECT_FALSE(outcome.timed_out) << argv[0] << " waits for the file";
        EXPECT_TRUE(outcome.exited && outcome.exit_code == lumivor::kExitFailed) << argv[0];
        EXPECT_EQ(outcome.out, "") << argv[0];
    }
}

TEST_F(PictureThumbs, OtherPictureFormats) {
    struct Case {
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {"grey16.png", "-size 640x480 gradient:black-white -depth 16"},
        {"cmyk.jpg", "-size 640x480 gradient:red-blue -colorspace CMYK"},
        {"anim.gif", "-size 640x480 xc:red -size 640x480 xc:blue"},
        {"pic.tif", "-size 640x480 gradient:red-blue"},
        {"pic.webp", "-size 640x480 gradient:red-blue"},
        {"pic.heic", "-size 640x480 gradient:red-blue"},
    };
    for (const auto& c : cases) {
        std::string src;
        try {
            src = make_image(dir, c.name, c.args);
        } catch (const std::exception& e) {
            // An ImageMagick built without one of these formats cannot write the fixture. That is
            // reported as a failure, and the remaining formats are still tried.
            ADD_FAILURE() << c.name << ": fixture not made: " << e.what();
            continue;
        }
        // The extension is added, not replaced; otherwise the output for cmyk.jpg would be the
        // source file itself.
        const fs::path out = dir / (std::string(c.name) + ".jpg");
        auto r = thumbnail_from_image(src, out, 256, 80);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        const auto d = identify(out);
        EXPECT_EQ(d.width, 256u) << c.name;
        // For anim.gif this also fixes that one frame is shown: both frames stacked into a 640x960
        // picture would come out as 171x256.
        EXPECT_EQ(d.height, 192u) << c.name;
    }
}

TEST_F(PictureThumbs, LoaderFollowsTheSignatureNotTheName) {
    // A carved file's extension is PhotoRec's guess; the bytes decide which decoder reads it.
    const auto png = make_image(dir, "real.png", "-size 640x480 gradient:red-blue");
    const fs::path named = dir / "named.jpg";
    // Now the name says JPEG while the bytes are PNG; a loader chosen by extension would fail on
    // the signature.
    fs::rename(png, named);
    auto r = thumbnail_from_image(named, dir / "named.jpg.jpg", 256, 80);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(identify(dir / "named.jpg.jpg").width, 256u);
}

TEST_F(PictureThumbs, QualityIsClamped) {
    const auto src = make_image(dir, "q.jpg", "-size 800x600 plasma:fractal -seed 1");
    struct Case {
        uint32_t asked;
        int written;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{150, 100}, Case{100, 100}, Case{80, 80}}) {
        const fs::path out = dir / fmt::format("q{}.jpg", c.asked);
        auto r = thumbnail_from_image(src, out, 256, c.asked);
        ASSERT_TRUE(r.ok()) << r.error();
        // A JPEG does not store its quality. ImageMagick works it out from the quantization
        // tables, so this checks what the encoder really used: 0 is raised to 1 and 150 lowered to
        // 100.
        EXPECT_EQ(std::stoi(sh("identify -format '%Q' '" + out.string() + "'")), c.written) << c.asked;
    }
}

TEST_F(PictureThumbs, BrokenPicturesAreNotDecoded) {
    const auto jpeg = read_file(make_image(dir, "good.jpg", "-size 1600x1200 plasma:fractal -seed 2 -quality 92"));
    const auto png = read_file(make_image(dir, "good.png", "-size 640x480 plasma:fractal -seed 3"));
    // Interlaced and progressive data spreads the whole picture over several passes, so it has to
    // be held in full while decoding. These two sources are for the lower pixel limit.
    const auto interlaced = read_file(make_image(dir, "inter.png", "-size 640x480 plasma:fractal -seed 3 -interlace PNG"));
    const auto progressive = read_file(make_image(dir, "prog.jpg", "-size 640x480 plasma:fractal -seed 3 -interlace Plane"));
    std::string corrupt = jpeg;
    // A stray restart marker in the middle of the scan: a lenient decoder paints on, libjpeg warns.
    corrupt.replace(corrupt.size() / 2, 2, "\xFF\xD3", 2);
    struct Case {
        const char* name;
        // Several cases contain NUL bytes and therefore pass their length. The movie.heic literal
        // is split after \x18 because the f that follows is a hex digit and would be read as part
        // of the escape.
        std::string bytes;
        // The complete message. The codes tell the stage: 13 means no known signature, 1 that
        // decoding failed; a picture over a pixel limit gets its size and the limit instead of a
        // code.
        const char* error;
    };
    // 60000x60000 is 3600 megapixels, above both limits. 10000x10000 is 100, which passes 268 but
    // not 67, so the same claimed size ends differently depending on how the file is laid out.
    const Case cases[] = {
        {"truncated.jpg", jpeg.substr(0, jpeg.size() * 2 / 3), "系统解码器打不开这张图（Status=1）"},
        {"corrupt.jpg", corrupt, "系统解码器打不开这张图（Status=1）"},
        {"truncated.png", png.substr(0, png.size() / 2), "系统解码器打不开这张图（Status=1）"},
        {"bomb.jpg", jpeg_claiming(jpeg, 60000, 60000), "图片太大，超出解码上限（60000×60000 像素，上限 268 百万像素）"},
        {"huge.jpg", jpeg_claiming(jpeg, 65535, 65535), "系统解码器打不开这张图（Status=1）"},  // libjpeg's own limit
        {"bomb.png", png_claiming(png, 65535, 65535), "图片太大，超出解码上限（65535×65535 像素，上限 268 百万像素）"},
        {"zero.png", png_claiming(png, 0, 480), "系统解码器打不开这张图（Status=1）"},
        // 100 megapixels: decoded in strips it is merely cut off; held whole it is refused outright.
        {"tall.png", png_claiming(png, 10000, 10000), "系统解码器打不开这张图（Status=1）"},
        {"tall-interlaced.png", png_claiming(interlaced, 10000, 10000),
         "图片太大，超出解码上限（10000×10000 像素，上限 67 百万像素）"},
        {"tall-progressive.jpg", jpeg_claiming(progressive, 10000, 10000),
         "图片太大，超出解码上限（10000×10000 像素，上限 67 百万像素）"},
        // No signature of a camera format: no loader is even asked, whatever the name says.
        {"text.jpg", "not a picture at all", "系统解码器打不开这张图（Status=13）"},
        {"empty.jpg", "", "系统解码器打不开这张图（Status=13）"},
        {"slides.tif", std::string("SQLite format 3\0", 16) + std::string(4080, '\0'), "系统解码器打不开这张图（Status=13）"},
        {"bitmap.jpg", "BM" + std::string(100, '\0'), "系统解码器打不开这张图（Status=13）"},
        {"vector.png", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>", "系统解码器打不开这张图（Status=13）"},
        {"movie.heic", std::string("\0\0\0\x18" "ftypisom\0\0\0\0isomiso2", 24) + std::string(64, '\0'),
         "系统解码器打不开这张图（Status=13）"},
    };
    for (const auto& c : cases) {
        const fs::path src = dir / c.name;
        write_file(src, c.bytes);
        const fs::path out = dir / "bad" / (std::string(c.name) + ".jpg");
        auto r = thumbnail_from_image(src, out, 256, 80);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Checked once for the whole table, so a file left by one of the failed cases above is found
    // whatever it is called.
    EXPECT_TRUE(no_leftovers(dir / "bad"));
    auto missing = thumbnail_from_image(dir / "missing.jpg", dir / "bad" / "missing.jpg", 256, 80);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "系统解码器打不开这张图（Status=10）");
    auto folder = thumbnail_from_image(dir.path(), dir / "folder.jpg", 256, 80);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "系统解码器打不开这张图（Status=2）");
}

TEST_F(PictureThumbs, UnwritableDestinations) {
    const auto src = make_image(dir, "a.jpg", "-size 640x480 xc:blue");
    write_file(dir / "blocker", "a file where a folder should be");
    auto r = thumbnail_from_image(src, dir / "blocker" / "sub" / "a.jpg.jpg", 256, 80);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix. The reason after the colon is the system's wording
    // and is left open.
    EXPECT_EQ(r.error().rfind("创建缩略图目录失败 " + (dir / "blocker" / "sub").string() + ": ", 0), 0u) << r.error();

    // A full disk: the system's words come with the failure, and nothing is left behind.
    SKIP_UNLESS(testsupport::why_no_root());
    const fs::path mnt = dir / "full";
    const testsupport::Mounted small("tmpfs", mnt, "tmpfs", "size=64k");
    if (!small.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.error();
    // dd writes until the 64k are used up and then ends with an error, which is expected here; "||
    // true" keeps sh() from seeing it.
    sh("dd if=/dev/zero of='" + (mnt / "filler").string() + "' bs=4k 2>/dev/null || true");
    auto full = thumbnail_from_image(src, mnt / "a.jpg.jpg", 256, 80);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(mnt)) names.push_back(e.path().filename().string());
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "缩略图写盘失败（Status=7）: 磁盘空间不足 (os error 28)");
    // The filler alone is left, so neither an incomplete thumbnail nor a temporary file stayed on
    // the full disk.
    EXPECT_EQ(names, std::vector<std::string>{"filler"});
}

TEST(ThumbsScaler, PicturesFromMemory) {
    TempDir dir;
    salvor::Picture pic;
    pic.width = 1000;
    pic.height = 400;
    pic.bands = 3;
    pic.pixels.assign(size_t(1000) * 400 * 3, 200);
    auto r = salvor::encode_thumbnail(pic, 1000, 400, 256, 80);
    ASSERT_TRUE(r.ok()) << r.error();
    // 400 * 256 / 1000 = 102.4, rounded down to 102; the JPEG written from memory is read back
    // below to confirm it.
    EXPECT_EQ(r->info.width, 256u);
    EXPECT_EQ(r->info.height, 102u);  // 102.4
    write_file(dir / "m.jpg", r->jpeg);
    EXPECT_EQ(identify(dir / "m.jpg").height, 102u);

    pic.pixels.pop_back();  // the buffer does not match the size it claims
    auto bad = salvor::encode_thumbnail(pic, 1000, 400, 256, 80);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "创建缩略图画布失败（Status=2）");
    EXPECT_FALSE(salvor::gdiplus_startup_once().has_value());
}

// Of the library's optional loader modules only HEIF is there; the others are never even mapped.
TEST(PictureLibrary, LoadsOnlyTheOptionalLoaderItUses) {
    // The value is true by construction. What counts is that its initializer has run, since the
    // choice of modules must be made before libvips starts.
    ASSERT_TRUE(kOnlyOurModules);
    ASSERT_FALSE(salvor::gdiplus_startup_once().has_value());
    // vips_type_find returns 0 for an operation that is not registered, so the HEIF loader must
    // give something else and the four below exactly 0.
    EXPECT_NE(vips_type_find("VipsOperation", "heifload_source"), 0u);
    for (const char* other : {"magickload_source", "pdfload_source", "openslideload_source", "jxlload_source"})
        EXPECT_EQ(vips_type_find("VipsOperation", other), 0u) << other;
}

class VideoThumbs : public ::testing::Test {
protected:
    void SetUp() override { SKIP_UNLESS(testsupport::why_no_tool("ffmpeg")); }
    TempDir dir;
};

TEST_F(VideoThumbs, Mp4AndMovGetAFrame) {
    struct Case {
        const char* name;
        const char* size;
        const char* extra;
        // The limit for the longer side, then the expected thumbnail width and height.
        uint32_t m, w, h;
    };
    // In anamorphic.mp4 the pixels are not square: shown at 16:9 it becomes 256x144, while the
    // stored 720x576 taken literally would give 256x205.
    const Case cases[] = {
        {"clip.mp4", "640x480", "", 256, 256, 192},
        {"clip.mov", "1280x720", "", 256, 256, 144},
        {"big.mp4", "1920x1080", "", 1024, 1024, 576},
        {"small.mov", "160x120", "", 256, 160, 120},  // never enlarged
        {"anamorphic.mp4", "720x576", "-aspect 16:9", 256, 256, 144},
        {"avchd.mts", "1920x1080", "", 256, 256, 144},  // no key frame after the aimed-at time
    };
    for (const auto& c : cases) {
        const auto src = make_video(dir, c.name, c.size, c.extra);
        const fs::path out = dir / "thumbs" / "recovered" / (std::string(c.name) + ".jpg");
        auto r = thumbnail_from_shell(src, out, c.m, 80);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(r->width, c.w) << c.name;
        EXPECT_EQ(r->height, c.h) << c.name;
        const auto d = identify(out);
        EXPECT_EQ(d.format, "JPEG") << c.name;
        EXPECT_EQ(d.width, c.w) << c.name;
        EXPECT_EQ(d.height, c.h) << c.name;
        // testsrc is colourful: a real frame, not a black or grey fill.
        EXPECT_GT(region_mean(out, 0, 0, int(c.w), int(c.h)), 0.2) << c.name;
    }
}

TEST_F(VideoThumbs, PhoneVideoIsTurnedUpright) {
    // Stored landscape with a white band on the left; the display matrix this writes says "turn 90
    // degrees counter-clockwise" (ffprobe: rotation=90), so players show the band at the bottom.
    const fs::path stored = dir / "stored.mp4";
    const fs::path phone = dir / "phone.mp4";
    sh("ffmpeg -hide_banner -loglevel error -f lavfi -i 'color=black:size=640x480:rate=25,"
       "drawbox=x=0:y=0:w=100:h=480:color=white:t=fill' -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -y '" +
       stored.string() + "'");
    // The streams are copied, not encoded again, so the stored picture stays landscape and just
    // the rotation is added.
    sh("ffmpeg -hide_banner -loglevel error -i '" + stored.string() + "' -c copy -metadata:s:v:0 rotate=90 -y '" +
       phone.string() + "'");
    const fs::path out = dir / "phone.mp4.jpg";
    auto r = thumbnail_from_shell(phone, out, 256, 80);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto d = identify(out);
    // 640x480 turned is 480x640, which scales to 192x256.
    EXPECT_EQ(d.width, 192u);
    EXPECT_EQ(d.height, 256u);
    // The band is 100 of 640 rows, so 40 of 256, at rows 216 to 255. The bright region starts at
    // 230 and the dark one ends at 150, both clear of the edge.
    EXPECT_GT(region_mean(out, 0, 230, 192, 26), 0.9);
    EXPECT_LT(region_mean(out, 0, 0, 192, 150), 0.1);
}

TEST_F(VideoThumbs, FilesWithoutAFrameFailAndLeaveNothing) {
    const auto good = read_file(make_video(dir, "good.mp4", "320x240"));
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"cut.mp4", good.substr(0, good.size() / 2)},  // moov is at the end: cut off
        {"noise.mov", std::string(200000, '\x5A')},
        {"list.mp4", "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n"},
        {"empty.mp4", ""},
    };
    for (const auto& c : cases) {
        const fs::path src = dir / c.name;
        write_file(src, c.bytes);
        auto r = thumbnail_from_shell(src, dir / "thumbs" / (std::string(c.name) + ".jpg"), 256, 80);
        ASSERT_FALSE(r.ok()) << c.name;
        // The code depends on why no frame came out, so only the wording in front of it is fixed.
        EXPECT_EQ(r.error().rfind("系统给不出画面（HRESULT=0x", 0), 0u) << c.name << ": " << r.error();
        // Leaves room for exactly eight digits and the closing bracket. size() counts bytes and
        // these characters take several, so the lengths come from the same literals and not from
        // counted characters.
        EXPECT_EQ(r.error().size(), std::string("系统给不出画面（HRESULT=0x").size() + 8 + std::string("）").size())
            << r.error();
    }
    EXPECT_TRUE(no_leftovers(dir / "thumbs"));
    auto missing = thumbnail_from_shell(dir / "missing.mp4", dir / "thumbs" / "missing.mp4.jpg", 256, 80);
    ASSERT_FALSE(missing.ok());
    // A file that is not there gets its own fixed message, distinct from the one for a file that
    // yields no frame.
    EXPECT_EQ(missing.error(), "系统没给这个文件建条目（HRESULT=0x80070002）");
}
