// preview-report.json: the exact layout (readers rely on one member and one file per line), the
// counters, and that the document and each file line read back with a standard JSON parser.
#include "engine/organize/report.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

using salvor::CleanCounts;
using salvor::FileStatus;
using salvor::PreviewFile;
using salvor::PreviewOptions;
using salvor::write_preview_report;

namespace {

// Gives the report as one string, so a test can compare it byte for byte or hand it to the Python
// checks. The lambda captures the arguments by reference, so it has to run before this function
// returns.
std::string report_text(const salvor::PreviewOptions& options, const std::filesystem::path& source,
                        const std::filesystem::path& out, const std::vector<salvor::PreviewFile>& files,
                        const salvor::CleanCounts& counts) {
    return salvor::document_text(
        [&](salvor::TextOut& t) { write_preview_report(t, options, source, out, files, counts); });
}


// Sets only the fields that the tests vary; the rest keep their defaults, which the expected
// layout shows as zero sizes, false flags and null or empty text. The type and ext are taken as
// given, not worked out from rel, so a caller must keep them in step.
PreviewFile file(const std::string& rel, const std::string& type, const std::string& ext, FileStatus status,
                 uint64_t size) {
    PreviewFile f;
    f.rel = rel;
    // For "recovered.1/f0001234.jpg" the slash is at index 11, so the name starts at 12. With no
    // slash rfind returns npos, and adding 1 wraps to 0, so "v0.mp4" is kept whole.
    f.name = rel.substr(rel.rfind('/') + 1);
    f.type = type;
    f.ext = ext;
    f.status = status;
    f.size = size;
    return f;
}

// The time differs from run to run, so it is swapped for a fixed "T" before comparing. The closing
// quote must follow the seconds directly: a fraction or zone suffix would not match, and the text
// would come back unchanged.
std::string without_timestamp(const std::string& text) {
    static const std::regex stamp("\"generated_at\": \"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\"");
    return std::regex_replace(text, stamp, "\"generated_at\": \"T\"");
}

// Runs a Python snippet with the document at the path in sys.argv[1]; returns what it prints.
std::string python(const std::string& code, const std::string& document) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "report.json", document);
    testsupport::write_file(dir / "check.py", code);
    // The single quotes keep spaces in the paths from splitting the arguments; a path holding a
    // single quote would still break the command.
    return testsupport::sh("python3 '" + (dir / "check.py").string() + "' '" + (dir / "report.json").string() + "'");
}

}  // namespace

// Four records, each covering a different shape: a decoded photo, a video whose strings need
// escaping, a duplicate and a junk file. Only dir is set in the options, so the 256 and 80 in the
// expected text pin the defaults for thumbnail side and quality.
TEST(PreviewReport, ExactLayout) {
    PreviewOptions opt;
    opt.dir = "/cards/会话 1";

    PreviewFile photo = file("recovered.1/f0001234.jpg", "image", "jpg", FileStatus::complete, 1234567);
    photo.width = 4000, photo.height = 3000, photo.decoded = true;
    photo.thumb = "thumbs/recovered.1/f0001234.jpg.jpg", photo.thumb_source = "image";
    photo.detail = "SOI/EOI 齐全，1 个扫描段；已完整解码并生成缩略图 256×192（质量 q80）";

    // The quote and backslash in the name must come out escaped in name, rel and thumb alike.
    PreviewFile odd = file("recovered.1/a\"b\\c.mov", "video", "mov", FileStatus::struct_complete, 10);
    odd.thumb = "thumbs/recovered.1/a\"b\\c.mov.jpg", odd.thumb_source = "shell";
    odd.video_thumb_tried = odd.video_thumb_ok = true;
    // A raw newline here would split the record over two lines; it has to appear as the two
    // characters \n.
    odd.detail = "line\nbreak";

    PreviewFile copy = file("recovered.2/照片.jpg", "image", "jpg", FileStatus::complete, 1234567);
    // A duplicate still counts in total, total_bytes, complete and images_checked, but its tier is
    // null, so tiers add up to 2 for four files.
    copy.duplicate_of = "f0001234.jpg";

    PreviewFile junk = file("recovered.2/f0000099.txt", "doc", "txt", FileStatus::unchecked, 3);
    junk.junk = true, junk.junk_reason = "PhotoRec 报告";

    // The second value is reported as fragment and the last as cleaned_total.
    const CleanCounts counts{1, 0, 1, 2};
    const std::string text = report_text(opt, "/cards/会话 1", "/cards/会话 1", {photo, odd, copy, junk}, counts);
    // In a raw literal the backslashes stand for themselves, so this reads exactly like the
    // output. An ASCII closing parenthesis right before a quote would end the literal early; the
    // one after q80 is full-width. total_bytes is 1234567 + 10 + 1234567 + 3 = 2469147.
    const std::string expected = R"({
  "tool": "salvor",
  "kind": "preview-report",
  "generated_at": "T",
  "source_dir": "/cards/会话 1",
  "output_dir": "/cards/会话 1",
  "thumbs_enabled": true,
  "thumbs_dir": "thumbs",
  "thumb_max_side": 256,
  "thumb_quality": 80,
  "summary": {
    "total": 4,
    "total_bytes": 2469147,
    "complete": 2,
    "struct_complete": 1,
    "truncated": 0,
    "damaged": 0,
    "empty": 0,
    "unchecked": 1,
    "images_checked": 2,
    "images_complete": 2,
    "thumbs_generated": 2,
    "video_thumbs_tried": 1,
    "video_thumbs_ok": 1,
    "video_thumbs_reused": 0,
    "video_thumbs_failed": 0,
    "video_thumb_note": null,
    "cleaned_total": 2,
    "cleaned_by_reason": {"duplicate": 1, "fragment": 0, "junk": 1},
    "tiers": {"confirmed": 2, "possible": 0}
  },
  "files": [
    {"name": "f0001234.jpg", "rel": "recovered.1/f0001234.jpg", "type": "image", "ext": "jpg", "size": 1234567, "width": 4000, "height": 3000, "status": "complete", "status_text": "完整", "decoded": true, "thumb": "thumbs/recovered.1/f0001234.jpg.jpg", "thumb_source": "image", "junk": false, "junk_reason": "", "duplicate_of": null, "tier": "confirmed", "detail": "SOI/EOI 齐全，1 个扫描段；已完整解码并生成缩略图 256×192（质量 q80）"},
    {"name": "a\"b\\c.mov", "rel": "recovered.1/a\"b\\c.mov", "type": "video", "ext": "mov", "size": 10, "width": 0, "height": 0, "status": "struct_complete", "status_text": "结构完整", "decoded": false, "thumb": "thumbs/recovered.1/a\"b\\c.mov.jpg", "thumb_source": "shell", "junk": false, "junk_reason": "", "duplicate_of": null, "tier": "confirmed", "detail": "line\nbreak"},
    {"name": "照片.jpg", "rel": "recovered.2/照片.jpg", "type": "image", "ext": "jpg", "size": 1234567, "width": 0, "height": 0, "status": "complete", "status_text": "完整", "decoded": false, "thumb": null, "thumb_source": null, "junk": false, "junk_reason": "", "duplicate_of": "f0001234.jpg", "tier": null, "detail": ""},
    {"name": "f0000099.txt", "rel": "recovered.2/f0000099.txt", "type": "doc", "ext": "txt", "size": 3, "width": 0, "height": 0, "status": "unchecked", "status_text": "未检查", "decoded": false, "thumb": null, "thumb_source": null, "junk": true, "junk_reason": "PhotoRec 报告", "duplicate_of": null, "tier": null, "detail": ""}
  ]
}
)";
    EXPECT_EQ(without_timestamp(text), expected);
    // If the stamp had another form, nothing would be replaced and the two strings would be equal;
    // this tells that cause apart from a plain layout difference.
    EXPECT_NE(without_timestamp(text), text) << "generated_at is not in the YYYY-MM-DDThh:mm:ss form";
}

// Turning thumbnails off nulls thumbs_dir, yet the side and quality are still reported as set.
TEST(PreviewReport, EmptyListAndNoThumbs) {
    PreviewOptions opt;
    opt.no_thumbs = true;
    opt.thumb_size = 512;
    opt.quality = 95;
    const std::string text = without_timestamp(report_text(opt, "in", "out", {}, CleanCounts{0, 0, 0, 0}));
    for (const char* line : {"  \"thumbs_enabled\": false,", "  \"thumbs_dir\": null,", "  \"thumb_max_side\": 512,",
                             "  \"thumb_quality\": 95,", "    \"total\": 0,", "    \"video_thumb_note\": null,",
                             "    \"cleaned_total\": 0,",
                             "    \"cleaned_by_reason\": {\"duplicate\": 0, \"fragment\": 0, \"junk\": 0},",
                             "    \"tiers\": {\"confirmed\": 0, \"possible\": 0}"}) {
        // The newlines on both sides force a whole-line match, so indentation and the trailing
        // comma are checked too.
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
    // An empty list still puts its brackets on separate lines, which a reader looking for those
    // two lines depends on.
    EXPECT_TRUE(text.ends_with("  \"files\": [\n  ]\n}\n")) << text;
}

// The note appears only when videos were tried and none gave a picture: one success out of three
// leaves it null, although two failed.
TEST(PreviewReport, Counters) {
    struct Case {
        const char* what;
        int videos, ok;
        const char* failed;
        const char* note;
    };
    const Case cases[] = {
        {"none got a picture", 3, 0, "3", "\"有 3 个视频这次没读出画面，不代表不能恢复\""},
        {"one got a picture", 3, 1, "2", "null"},
        {"no videos", 0, 0, "0", "null"},
    };
    for (const auto& c : cases) {
        std::vector<PreviewFile> files;
        for (int i = 0; i < c.videos; ++i) {
            auto f = file("v" + std::to_string(i) + ".mp4", "video", "mp4", FileStatus::struct_complete, 5);
            f.video_thumb_tried = true;
            // The first ok videos succeed and the others stay tried but failed, so with 3 videos
            // and ok = 1 the failed count is 2.
            f.video_thumb_ok = i < c.ok;
            f.video_thumb_reused = i < c.ok;
            if (i < c.ok) f.thumb = "thumbs-live/" + f.name + ".jpg", f.thumb_source = "shell";
            files.push_back(f);
        }
        // A fragment is in none of the status counters; an unchecked image is not "checked".
        files.push_back(file("frag.mp4", "video", "mp4", FileStatus::fragment, 7));
        files.push_back(file("raw.cr2", "image", "cr2", FileStatus::unchecked, 9));
        // A truncated image counts as checked but not as complete, which gives images_checked 1
        // and images_complete 0.
        files.push_back(file("cut.jpg", "image", "jpg", FileStatus::truncated, 11));
        const std::string text = report_text(PreviewOptions{}, "in", "in", files, CleanCounts{0, 1, 0, 4});
        const std::string summary = python(R"(
import json, sys
s = json.load(open(sys.argv[1], encoding="utf-8"))["summary"]
print(s["video_thumbs_failed"], json.dumps(s["video_thumb_note"], ensure_ascii=False), s["total"], s["total_bytes"],
      s["struct_complete"], s["truncated"], s["unchecked"], s["images_checked"], s["images_complete"],
      s["video_thumbs_reused"], s["cleaned_by_reason"]["fragment"], s["tiers"]["confirmed"], s["tiers"]["possible"])
)",
                                           text);
        std::ostringstream expected;
        // Follows the order of the Python print. For 3 videos with ok = 1 it gives "2 null 6 42 3
        // 1 1 1 0 1 1 1 4": 42 bytes is 5 * 3 + 7 + 9 + 11, and the 4 possible files are two
        // videos without a picture, the unchecked image and the truncated one. The fragment has no
        // tier.
        expected << c.failed << ' ' << c.note << ' ' << c.videos + 3 << ' ' << 5 * c.videos + 27 << ' ' << c.videos
                 << " 1 1 1 0 " << c.ok << " 1 " << c.ok << ' ' << c.videos - c.ok + 2 << '\n';
        EXPECT_EQ(summary, expected.str()) << c.what;
    }
}

TEST(PreviewReport, ReadsBackWithAJsonParserWholeAndLineByLine) {
    std::vector<PreviewFile> files;
    // The bytes FF and FE can never occur in UTF-8; written as they are, they would make Python's
    // strict decoding fail before any JSON is parsed.
    auto broken = file("recovered.1/bad\xFF\xFEname.jpg", "image", "jpg", FileStatus::damaged, 1);
    // JSON forbids raw control characters inside strings, so the tab and \x01 must be escaped and
    // still read back as the same characters.
    broken.detail = "tab\there \x01 ctl";
    files.push_back(broken);
    files.push_back(file("recovered.1/中文 \"q\".png", "image", "png", FileStatus::empty, 0));
    files.push_back(file("recovered.1/f1.mp4", "video", "mp4", FileStatus::fragment, 2));
    // C3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. Only the C3 may be replaced;
    // the parenthesis has to survive.
    const std::string text =
        report_text(PreviewOptions{}, "/in/\xC3(dir", "/out", files, CleanCounts{0, 1, 0, 2});

    // The whole document, and each file line on its own, as export --files cleaned reads it.
    const std::string out = python(R"(
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
doc = json.loads(text)
lines = text.split("\n")
start = lines.index('  "files": [')
end = lines.index("  ]")
single = [json.loads(l.strip().rstrip(",")) for l in lines[start + 1:end]]
assert single == doc["files"], "line-by-line read differs"
print(len(single), doc["source_dir"], doc["files"][0]["name"], doc["files"][1]["name"], doc["files"][0]["detail"] == "tab\there \x01 ctl",
      doc["files"][2]["tier"], doc["files"][1]["tier"])
)",
                                   text);
    // EF BF BD is U+FFFD, one for each bad byte. True says the control characters came back
    // intact; None is the fragment's tier and possible the empty file's. The snippet asserts
    // before it prints, so a line that reads differently on its own also fails here.
    EXPECT_EQ(out, "3 /in/\xEF\xBF\xBD(dir bad\xEF\xBF\xBD\xEF\xBF\xBDname.jpg 中文 \"q\".png True None possible\n");
}
