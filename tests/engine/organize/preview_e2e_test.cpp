// `salvor scan` then `salvor preview` on real FAT32 images with deleted files, carved by the real
// PhotoRec; `organize-status`, the fault points, and `preview` on a plain folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/card/index.h"
#include "engine/card/sha256.h"
#include "tests/support.h"

using testsupport::read_file;
using testsupport::RunResult;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::why_no_tool;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// An empty string means the tools were found. SetUpTestSuite and SetUp both ask this one function,
// so the samples are built exactly when the tests that read them will run.
std::string why_no_tools() {
    return testsupport::why_no_tools({"photorec", "mkfs.vfat", "mcopy", "mdel", "sfdisk", "convert", "ffmpeg", "zip"});
}

// One file of each kind a camera card or a USB stick commonly holds: JPEG, PNG, MP4, ZIP and an office document.
void make_samples(const fs::path& dir) {
    // Supplies a.jpg, b.png, c.mp4 and d.zip under the names make_card copies. The rest of this
    // function adds e.docx beside them.
    testsupport::make_sample_media(dir);
    fs::create_directories(dir / "docx/_rels");
    fs::create_directories(dir / "docx/word");
    write_file(dir / "docx/[Content_Types].xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/"
               "2006/content-types\"><Default Extension=\"rels\" ContentType=\"application/"
               "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/"
               "xml\"/><Override PartName=\"/word/document.xml\" ContentType=\"application/"
               "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
    write_file(dir / "docx/_rels/.rels",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
               "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
               "officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
    // The 3000 spaces follow the root element, where XML allows white space, so they enlarge the
    // part without changing the document it describes.
    write_file(dir / "docx/word/document.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
               "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>Lumivor</w:t></w:r></w:p></w:body></w:document>" +
                   std::string(3000, ' '));
    // The `cd` makes the entry names relative to docx/, as an office package needs:
    // word/document.xml and not a path holding the temporary folder. Naming [Content_Types].xml
    // first puts it first in the archive, and `-X` leaves out extra file attributes.
    sh(fmt::format("cd '{}/docx' && zip -q -X -r ../e.docx '[Content_Types].xml' _rels word", dir.string()));
}

// A 40 MiB FAT32 card image whose five files were written and then deleted; with `mbr` the file system
// lies in a partition starting at sector 2048.
fs::path make_card(const fs::path& samples, const fs::path& dir, bool mbr) {
    const fs::path img = dir / (mbr ? "mbr.img" : "superfloppy.img");
    // mtools takes a byte offset after `@@`. Sector 2048 times 512 bytes is 1,048,576, which is
    // 1M, so the copies below reach the file system inside the partition instead of the partition
    // table at the front of the image.
    const std::string target = mbr ? img.string() + "@@1M" : img.string();
    sh(fmt::format("truncate -s 40M '{}'", img.string()));
    if (mbr) {
        // No size is given, so the partition runs from sector 2048 to the end of the image.
        // mkfs.vfat counts in blocks of 1 KiB: 40 MiB is 40960 of them, and the 1024 in front of
        // the partition leave the 39936 passed below. Change the image size and that number must
        // change with it.
        sh(fmt::format("echo 'start=2048, type=c' | sfdisk -q '{}'", img.string()));
        sh(fmt::format("mkfs.vfat -F 32 --offset 2048 '{}' 39936 >/dev/null", img.string()));
    } else {
        sh(fmt::format("mkfs.vfat -F 32 '{}' >/dev/null", img.string()));
    }
    for (const char* f : {"a.jpg", "b.png", "c.mp4", "d.zip", "e.docx"}) {
        // Copying and then deleting leaves the file's bytes in its clusters: a FAT delete marks
        // the directory entry and frees the cluster chain but does not wipe the data. Those bytes
        // are what PhotoRec carves later.
        sh(fmt::format("mcopy -i '{}' '{}' ::{}", target, (samples / f).string(), f));
        sh(fmt::format("mdel -i '{}' ::{}", target, f));
    }
    return img;
}

// Callers test the returned path with empty() before they use it, since a session path joined onto
// an empty one would point at the wrong place.
fs::path scan(const fs::path& image, const fs::path& root) { return testsupport::scan_session(image.string(), root); }

// rel -> SHA-256 of every file in the carving folders.
std::map<std::string, std::string> carved(const fs::path& session) {
    std::map<std::string, std::string> files;
    for (const auto& d : fs::directory_iterator(session)) {
        // rfind with position 0 is a prefix test, so recovered.1, recovered.2 and so on count
        // while the session's own files and its thumbs folder do not. Call this before a preview
        // that organizes: afterwards the carved copies are gone and there is nothing left to
        // digest.
        if (!d.is_directory() || d.path().filename().string().rfind("recovered", 0) != 0) continue;
        for (const auto& f : fs::directory_iterator(d.path()))
            files[d.path().filename().string() + "/" + f.path().filename().string()] =
                salvor::sha256_hex(read_file(f.path()));
    }
    return files;
}

// Every file the scan carved is still on disk as it was, or recorded in the index with its digest and
// found whole on the card at its address (or kept as its carved copy).
void expect_nothing_lost(const fs::path& session, const fs::path& image,
                         const std::map<std::string, std::string>& before) {
    // The result is not checked here, because a session that still holds its carved files may
    // rightly have no index yet. It is demanded below, once a file turns out to be missing. The
    // ASSERT lines end this helper only; the calling test goes on after a failure.
    auto idx = salvor::read_index_json(session);
    const std::string card = read_file(image);
    for (const auto& [rel, sha] : before) {
        // A file still on disk is judged by its digest alone, whatever the index says about it, so
        // a half-finished run passes as long as the copies it has not removed are unchanged.
        if (fs::exists(session / rel)) {
            EXPECT_EQ(salvor::sha256_hex(read_file(session / rel)), sha) << rel;
            continue;
        }
        ASSERT_TRUE(idx.ok()) << rel << " is gone and there is no index";
        const salvor::IndexEntry* e = nullptr;
        for (const auto& entry : idx->entries)
            if (entry.rel == rel) e = &entry;
        ASSERT_NE(e, nullptr) << rel << " is gone and not in the index";
        // A removed file must have an entry that is both indexed and linear, since the check below
        // reads it back as one unbroken run of bytes from its first sector.
        ASSERT_TRUE(salvor::indexed(*e) && e->linear) << rel;
        EXPECT_EQ(e->sha256, sha) << rel;
        // The entry's sector counts from the partition start, not from the start of the card. With
        // a partition at 2048 and 512-byte sectors, sector 1000 lies at (1000 + 2048) * 512 = byte
        // 1,560,576 of the image.
        const uint64_t at = (e->sector + idx->partition_start_sector) * idx->sector_size;
        // Checked before the substr below, which would otherwise quietly return a shorter piece
        // when the range runs past the end of the image, or throw when it starts beyond it.
        ASSERT_LE(at + e->len, card.size()) << rel;
        EXPECT_EQ(salvor::sha256_hex(card.substr(at, e->len)), sha) << rel << " is not on the card";
    }
}

// Every file of the folder with its content, to prove a run changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // The value joins the digest with the last write time, so rewriting a file with the same bytes
    // also counts as a change. Keys are full paths, which makes two snapshots comparable for the
    // same folder only; an added empty folder goes unnoticed.
    std::map<std::string, std::string> all;
    for (const auto& f : fs::recursive_directory_iterator(dir))
        if (f.is_regular_file())
            all[f.path().string()] = salvor::sha256_hex(read_file(f.path())) +
                                     std::to_string(f.last_write_time().time_since_epoch().count());
    return all;
}

// Builds the samples once for the suite, because the tests only copy from them onto images of
// their own. Without the tools dir_ stays null, and samples() would dereference it; SetUp skips
// each test before its body can get that far.
class PreviewE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!why_no_tools().empty()) return;
        dir_ = new TempDir;
        make_samples(dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { SKIP_UNLESS(why_no_tools()); }
    static const fs::path& samples() { return dir_->path(); }
    static TempDir* dir_;
};
TempDir* PreviewE2E::dir_ = nullptr;

}  // namespace

// Takes one session through its stages in order: organized, reused, refused with a planted index,
// reused again, and rebuilt without its report. Each stage starts from the files the one before
// left, so the blocks cannot be reordered or run alone.
TEST_F(PreviewE2E, ScanThenPreviewOrganizesTheSession) {
    TempDir work;
    const fs::path image = make_card(samples(), work.path(), false);
    const fs::path session = scan(image, work / "sessions");
    ASSERT_FALSE(session.empty());
    const auto before = carved(session);
    // Taken between the scan and the preview, while the carved copies still exist. This map is the
    // record expect_nothing_lost later holds against the index and the card.
    ASSERT_EQ(before.size(), 6u) << "five files and PhotoRec's report.xml";

    RunResult r = testsupport::salvor({"preview", "--dir", session.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, 23), "=== salvor preview ===\n");
    // This image has no partition table, so the file system starts at sector 0.
    // PartitionStartIsFoundOnAnMbrCard expects 2048 from the same line.
    EXPECT_NE(r.out.find("索引：分区起点 0 扇区、扇区大小 512（拿产物头和卡上同一位置比对得出）\n"), std::string::npos);
    EXPECT_NE(r.out.find("整理：验证通过 5 条、不可恢复 0 条、待重试 0 条；清理产物 5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("整理状态: done（验证 5 / 不可恢复 0 / 待重试 0）\n"), std::string::npos);
    EXPECT_NE(r.out.find("合计 5 个文件"), std::string::npos);

    // index.json: one line per entry, each product verified against the card; the carved copies gone.
    const std::string index_text = read_file(session / "index.json");
    // The 6 stands for the entries: five products and report.xml, which is listed but not indexed
    // and so is absent from the five names gathered below. With the 16 lines around them the file
    // has 22 line ends.
    EXPECT_EQ(std::count(index_text.begin(), index_text.end(), '\n'), 14 + 6 + 2);
    auto idx = salvor::read_index_json(session);
    ASSERT_TRUE(idx.ok()) << idx.error();
    std::vector<std::string> names;
    for (const auto& e : idx->entries)
        if (salvor::indexed(e)) names.push_back(e.name);
    EXPECT_EQ(names.size(), 5u);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return std::regex_match(n, std::regex("f[0-9]{7}_readme\\.zip"));
    })) << "the ZIP renamed after its content is a product with a sector";
    expect_nothing_lost(session, image, before);
    EXPECT_EQ(nlohmann::json::parse(read_file(session / "organize-state.json"))["phase"], "done");
    // A finished organize run gives up the scan's reserve.bin. PlainFolder checks the other side:
    // in a folder that is no session, a file of that name stays.
    EXPECT_FALSE(fs::exists(session / "reserve.bin"));
    EXPECT_TRUE(fs::exists(session / "preview-report.json"));
    EXPECT_TRUE(fs::exists(session / "thumbs/recovered.1"));
    const std::string report = read_file(session / "preview-report.json");
    EXPECT_NE(report.find("\"thumb\": \"thumbs/recovered.1/f"), std::string::npos);
    // The organized report leaves PhotoRec's report.xml out, whereas a preview with
    // --keep-products lists it.
    EXPECT_EQ(report.find("report.xml"), std::string::npos);

    RunResult status = testsupport::salvor({"organize-status", "--session", session.string()});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out,
              "{\"ok\": true, \"legacy\": false, \"phase\": \"done\", \"products_left\": 0, \"unknown\": 1, \"reason\": \"\"}\n");

    // A second preview reuses the report and changes no file.
    const auto files_before = snapshot(session);
    // The snapshot above was taken after the organize run and holds write times, so this run may
    // not even rewrite the report with identical text. The whole output is compared, which also
    // shows that no organize summary is printed on this path.
    RunResult again = testsupport::salvor({"preview", "--dir", session.string()});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "=== salvor preview ===\n索引会话，预览结果已存在，直接复用：" +
                             (session / "preview-report.json").string() + "\n（产物已消费成索引，不再重跑识别；缩略图在 " +
                             (session / "thumbs").string() + "）\n");
    EXPECT_EQ(snapshot(session), files_before);

    // An index the engine did not leave there is no ground for reusing the report: a link to the very
    // same text, or a sparse file of terabytes, ends the preview with its reason and changes nothing.
    const fs::path index = session / "index.json", kept = work / "index.kept";
    // The real index moves out of the session but stays under `work`, so the planted link has an
    // existing target with valid text. It is moved back after the loop, and the later stages need
    // it there.
    fs::rename(index, kept);
    // Each `plant` puts something in the index's place, and `says` is the part of the reason that
    // tells the two refusals apart. The large one takes next to no disk space, since resize_file
    // extends the file with a hole: 15 << 40 is 16,492,674,416,640 bytes.
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* says;
    } planted[] = {
        {"a link to the index", [&] { fs::create_symlink(kept, index); }, "不是普通文件"},
        {"a 15 TiB index", [&] { write_file(index, "{"); fs::resize_file(index, 15ull << 40); }, "比本程序为任何一张卡写出的索引都大"},
    };
    for (const auto& p : planted) {
        SCOPED_TRACE(p.what);
        p.plant();
        const fs::path report_file = session / "preview-report.json";
        // The time is kept beside the text because a refused run that wrote the same report again
        // would pass a comparison of contents alone.
        const auto report_time = fs::last_write_time(report_file);
        RunResult refused = testsupport::salvor({"preview", "--dir", session.string()});
        EXPECT_EQ(refused.exit_code, 1) << refused.out;
        EXPECT_TRUE(refused.err.starts_with("✗ 这个会话的索引 " + index.string())) << refused.err;
        EXPECT_NE(refused.err.find(p.says), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out.find("直接复用"), std::string::npos) << refused.out;
        EXPECT_EQ(read_file(report_file), report);
        EXPECT_EQ(fs::last_write_time(report_file), report_time);
        // Clears the place for the next case. For the link this removes the link itself and leaves
        // its target, the kept index, untouched.
        fs::remove(index);
    }
    fs::rename(kept, index);
    // With the index back the output must equal the earlier reuse word for word, so the refusals
    // left nothing behind in the session.
    EXPECT_EQ(testsupport::salvor({"preview", "--dir", session.string()}).out, again.out);

    // Without the report the next run is a full pass again, served from the index.
    fs::remove(session / "preview-report.json");
    // The carved copies were removed by the first run, so the total of 5 checked below can come
    // only from the index and the card.
    RunResult rebuilt = testsupport::salvor({"preview", "--dir", session.string(), "--no-thumbs"});
    EXPECT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
    EXPECT_NE(read_file(session / "preview-report.json").find("\"total\": 5,"), std::string::npos);
}

// Covers what a card without a partition table cannot show. If the start were taken as 0 here, the
// addresses in the index would point 2048 * 512 bytes, 1 MiB, too early, and expect_nothing_lost
// would digest the wrong bytes.
TEST_F(PreviewE2E, PartitionStartIsFoundOnAnMbrCard) {
    TempDir work;
    const fs::path image = make_card(samples(), work.path(), true);
    const fs::path session = scan(image, work / "sessions");
    ASSERT_FALSE(session.empty());
    const auto before = carved(session);
    RunResult r = testsupport::salvor({"preview", "--dir", session.string(), "--no-thumbs"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("索引：分区起点 2048 扇区、扇区大小 512"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("整理状态: done（验证 5 / 不可恢复 0 / 待重试 0）"), std::string::npos) << r.out;
    expect_nothing_lost(session, image, before);
}

// Stops the organize step at one point per case and checks three things each time: nothing is lost
// at that moment, organize-status does not call the session ok, and a plain second run reaches
// done from that state.
TEST_F(PreviewE2E, FaultPointsEndTheRunAndTheNextRunFinishes) {
    TempDir work;
    const fs::path image = make_card(samples(), work.path(), false);
    const fs::path scanned = scan(image, work / "sessions");
    ASSERT_FALSE(scanned.empty());
    const auto before = carved(scanned);
    fs::remove(scanned / "reserve.bin");  // 96 MiB of zeros, not worth copying five times
    // A killed run exits with 9 and leaves the phase at "working", because it ends before a
    // closing phase is written. The two write failures exit with 1 and record "failed". "locked"
    // is the odd one: the run succeeds with exit code 0, yet items to retry remain, so the phase
    // is "partial" and the status still reports ok as false.
    const struct {
        const char* point;
        int exit_code;
        const char* line;
        const char* phase;
    } cases[] = {
        {"kill_before_cleanup", 9, "故障注入：清理前强退\n", "working"},
        {"kill_after_cleanup", 9, "故障注入：清理后强退\n", "working"},
        {"index_save", 1, "整理失败：故障注入：索引写入失败\n", "failed"},
        {"report", 1, "整理失败：故障注入：预览报告写入失败\n", "failed"},
        {"locked", 0, "  待重试 ", "partial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const fs::path session = work / c.point;
        // Each case works on its own copy of the one scan, so a fault in one cannot shape the
        // next, and the slow carving is done once. The copies share the card image, which is where
        // removed products are looked up.
        fs::copy(scanned, session, fs::copy_options::recursive);
        RunResult r = testsupport::salvor({"preview", "--dir", session.string(), "--no-thumbs"},
                             {std::string("LUMIVOR_FAULT=") + c.point});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        // Most telling after kill_after_cleanup: carved copies may be gone while the phase still
        // says "working". This passes only if the index that replaces them was on disk before the
        // first one was removed.
        expect_nothing_lost(session, image, before);
        RunResult status = testsupport::salvor({"organize-status", "--session", session.string()});
        EXPECT_NE(status.out.find(fmt::format("\"ok\": false, \"legacy\": false, \"phase\": \"{}\"", c.phase)),
                  std::string::npos)
            << status.out;

        // Run without the fault variable, on whatever the stopped run left. Nothing is repaired by
        // hand in between, so the preview itself has to pick up from each of the four phases'
        // leftovers.
        RunResult next = testsupport::salvor({"preview", "--dir", session.string(), "--no-thumbs"});
        EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
        EXPECT_NE(next.out.find("整理状态: done"), std::string::npos) << next.out;
        expect_nothing_lost(session, image, before);
        EXPECT_NE(testsupport::salvor({"organize-status", "--session", session.string()}).out.find("\"ok\": true"),
                  std::string::npos);
    }
}

// Also checks that --session is accepted in place of --dir. Equal carved() maps before and after
// mean that no product was removed, renamed or altered.
TEST_F(PreviewE2E, KeepProductsPreviewsWithoutOrganizing) {
    TempDir work;
    const fs::path session = scan(make_card(samples(), work.path(), false), work / "sessions");
    ASSERT_FALSE(session.empty());
    const auto before = carved(session);
    // Both numbers are outside the accepted range and are brought to its nearest end instead of
    // being refused: the report shows 32 for the thumbnail size of 8 and 100 for the quality of
    // 500.
    RunResult r = testsupport::salvor({"preview", "--session", session.string(), "--keep-products", "--thumb-size", "8",
                          "--quality", "500"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("整理"), std::string::npos);
    EXPECT_FALSE(fs::exists(session / "index.json"));
    EXPECT_EQ(carved(session), before);
    const std::string report = read_file(session / "preview-report.json");
    EXPECT_NE(report.find("\"thumb_max_side\": 32,"), std::string::npos);
    EXPECT_NE(report.find("\"thumb_quality\": 100,"), std::string::npos);
    EXPECT_NE(report.find("report.xml"), std::string::npos);  // listed, as junk
}

// The organize step borrows the preview's rows while it works and gives them back: a run it organizes
// lists every product it verified exactly as a preview that keeps the products does, and a run it cannot
// organize (the card was pulled) lists every file exactly so.
TEST_F(PreviewE2E, OrganizingChangesNoListedFile) {
    TempDir work;
    const fs::path image = make_card(samples(), work.path(), false);
    const fs::path scanned = scan(image, work / "sessions");
    ASSERT_FALSE(scanned.empty());
    fs::remove(scanned / "reserve.bin");
    // The file lines by rel; the summary and the folders' own paths differ from run to run.
    auto lines_by_rel = [](const fs::path& session) {
        std::map<std::string, std::string> lines;
        std::istringstream in(read_file(session / "preview-report.json"));
        for (std::string line; std::getline(in, line);) {
            // Relies on the report's layout, with one file per line behind four spaces and "name"
            // as the first key. If that layout changes, no line matches and the size checks below
            // fail, so the comparison cannot pass on empty maps.
            if (line.rfind("    {\"name\": ", 0) != 0) continue;
            // The comma depends on a file's place in the list and not on the file. The organized
            // report has one row fewer, so the same file may be last in one report and not in the
            // other.
            if (line.back() == ',') line.pop_back();  // every line but the last
            lines[nlohmann::json::parse(line).value("rel", "")] = line;
        }
        return lines;
    };
    auto preview = [&](const char* name, std::vector<std::string> more) {
        // Each run gets its own copy of the same untouched scan, so the three reports start from
        // identical products and differ only by the options and by whether the card is there.
        // Thumbnails stay on, so their fields are compared too.
        const fs::path session = work / name;
        fs::copy(scanned, session, fs::copy_options::recursive);
        std::vector<std::string> args = {"preview", "--dir", session.string()};
        args.insert(args.end(), more.begin(), more.end());
        RunResult r = testsupport::salvor(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return std::make_pair(lines_by_rel(session), r.out);
    };

    const auto [kept, kept_out] = preview("kept", {"--keep-products"});
    ASSERT_EQ(kept.size(), 6u) << kept_out;
    const auto [organized, organized_out] = preview("organized", {});
    EXPECT_NE(organized_out.find("整理状态: done（验证 5 / 不可恢复 0 / 待重试 0）"), std::string::npos) << organized_out;
    ASSERT_EQ(organized.size(), 5u);
    // The organized run lists five of the six files; the one it drops is report.xml. at() throws
    // for a rel the keeping run did not list, so an invented row fails the test as well.
    for (const auto& [rel, line] : organized) EXPECT_EQ(line, kept.at(rel)) << rel;

    // Moves the card image from the path that was scanned, and has to come after the organized
    // run, which needs it there. The blocked preview still exits with 0, and its whole map must
    // match, report.xml included, because nothing was verified or removed.
    fs::rename(image, work / "pulled.img");
    const auto [blocked, blocked_out] = preview("blocked", {});
    EXPECT_NE(blocked_out.find("整理状态: blocked"), std::string::npos) << blocked_out;
    EXPECT_EQ(blocked, kept);
}

// ---- One process at a time on a session ----------------------------------------------------------

TEST_F(PreviewE2E, SevenPreviewsAtOnceLoseNothing) {
    TempDir work;
    const fs::path image = make_card(samples(), work.path(), false);
    const fs::path session = scan(image, work / "sessions");
    ASSERT_FALSE(session.empty());
    const auto before = carved(session);

    // The loop starts all seven before the first wait() below, so they overlap on the session.
    // Each has its own log name, p0 to p6, which keeps the outputs apart in the shared folder.
    std::vector<std::unique_ptr<testsupport::Background>> runs;
    for (int i = 0; i < 7; ++i)
        runs.push_back(std::make_unique<testsupport::Background>(
            std::vector<std::string>{"preview", "--dir", session.string()}, work.path(), fmt::format("p{}", i)));
    size_t organized = 0, reused = 0;
    for (auto& run : runs) {
        const RunResult r = run->wait();
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // A comparison adds 1 or 0, so these two lines count the runs by outcome. One run
        // organizes and the six that waited find its report: 1 + 6 accounts for all seven, and a
        // second organize pass would show as a 2.
        organized += r.out.find("整理状态: done（验证 5 / 不可恢复 0 / 待重试 0）") != std::string::npos;
        reused += r.out.find("索引会话，预览结果已存在，直接复用") != std::string::npos;
    }
    EXPECT_EQ(organized, 1u);
    EXPECT_EQ(reused, 6u);

    RunResult last = testsupport::salvor({"preview", "--dir", session.string()});
    EXPECT_EQ(last.exit_code, 0) << last.err;
    auto idx = salvor::read_index_json(session);
    ASSERT_TRUE(idx.ok()) << idx.error();
    for (const auto& e : idx->entries) {
        // PhotoRec's own report was not carved from the card, so it has no sector to be indexed
        // by.
        if (e.name == "report.xml") continue;
        EXPECT_TRUE(salvor::indexed(e) && e.linear) << e.name << " " << e.status;
    }
    expect_nothing_lost(session, image, before);
}

// A scan in progress is refused at once, unlike another preview, which is waited for. The test
// needs a scan that is certainly still running, so it first reads the session path from the scan's
// output and afterwards proves that the scan had not ended.
TEST_F(PreviewE2E, PreviewOfASessionStillScanningRefusesAtOnce) {
    TempDir work;
    const fs::path image = work / "big.img";
    // truncate makes the 3 GiB image sparse, so it costs little disk space while the scan still
    // has 3 GiB to read, which leaves time for the preview to run beside it.
    sh(fmt::format("truncate -s 3G '{}' && mkfs.vfat -F 32 '{}' >/dev/null && mcopy -i '{}' '{}' ::a.jpg", image.string(),
                   image.string(), image.string(), (samples() / "a.jpg").string()));
    const fs::path cancel = work / "cancel";
    testsupport::Background scan({"scan", "--device", image.string(), "--sessions-root", (work / "s").string(),
                                  "--photorec", "/usr/bin/photorec", "--cancel-file", cancel.string()},
                                 work.path(), "scan");
    fs::path session;
    // Up to 200 tries, 50 ms apart, give the scan about 10 seconds to print its session folder.
    // The line end is part of the pattern, so a path that has been only partly written is not
    // taken.
    for (int i = 0; i < 200 && session.empty(); ++i) {
        std::smatch m;
        const std::string out = read_file(work / "scan.out");
        if (std::regex_search(out, m, std::regex("会话目录: ([^\n]*)\n")))
            session = m[1].str();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(session.empty());

    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = testsupport::salvor({"preview", "--dir", session.string()});
    // The bound tells a refusal from a wait: a preview that queued behind the scan would also end
    // at some point, but not within 3 seconds of starting.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "✗ 这个会话的扫描还在进行，等扫描结束再预览\n");
    EXPECT_FALSE(fs::exists(session / "index.json"));

    // Creating this file is how the scan is asked to stop. Its cancel message below shows that it
    // was still at work during the preview; had it finished by itself, the refusal above would
    // prove nothing.
    write_file(cancel, "1");
    const RunResult ended = scan.wait();
    EXPECT_NE(ended.out.find("[取消] 收到 GUI 取消请求"), std::string::npos) << "the scan was still running: " << ended.out;
}

// ---- A scan that found nothing --------------------------------------------------------------------

TEST_F(PreviewE2E, EmptyCardEndsDoneWithNoFiles) {
    TempDir work;
    const fs::path image = work / "empty.img";
    sh(fmt::format("truncate -s 32M '{}' && mkfs.vfat -F 32 '{}' >/dev/null", image.string(), image.string()));
    const fs::path session = scan(image, work / "sessions");
    ASSERT_FALSE(session.empty());
    RunResult r = testsupport::salvor({"preview", "--dir", session.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // An empty result still counts as a finished organize run. The phase is "done" with nothing
    // verified, not a failure and not a state that waits for another try.
    EXPECT_NE(r.out.find("整理状态: done（验证 0 / "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("合计 0 个文件"), std::string::npos);
    RunResult status = testsupport::salvor({"organize-status", "--session", session.string()});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_NE(status.out.find("\"ok\": true, \"legacy\": false, \"phase\": \"done\", \"products_left\": 0,"),
              std::string::npos)
        << status.out;

    // A session whose scan never made a carving folder: its own files are no finds.
    for (const auto& d : fs::directory_iterator(session))
        if (d.path().filename().string().starts_with("recovered")) fs::remove_all(d.path());
    // Both files come from the first preview. With them in place the next run would take the reuse
    // path and never look at a session without carving folders.
    fs::remove(session / "index.json");
    fs::remove(session / "preview-report.json");
    RunResult bare = testsupport::salvor({"preview", "--dir", session.string(), "--no-thumbs"});
    EXPECT_EQ(bare.exit_code, 0) << bare.err;
    EXPECT_NE(bare.out.find("合计 0 个文件"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("整理状态: done（验证 0 / 不可恢复 0 / 待重试 0）"), std::string::npos) << bare.out;
}

// A folder that is no session gets a listing and nothing else: no organizing, no index, no
// removal. The runs after the first build on the same folder, so their counts also show that
// earlier output is not taken for input.
TEST(PreviewCommand, PlainFolder) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    // Same five bytes as sub/a.txt, so the pair has one digest. The report keeps b.txt as the
    // original and marks the one in sub as its duplicate.
    write_file(dir / "b.txt", "hello");
    write_file(dir / "sub/a.txt", "hello");
    write_file(dir / "reserve.bin", "");
    fs::create_directory_symlink("/etc", dir / "link");

    RunResult r = testsupport::salvor({"preview", "--dir", dir.path().string(), "--no-thumbs"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("缩略图   : 未启用（--no-thumbs）\n"), std::string::npos);
    EXPECT_NE(r.out.find("合计 3 个文件"), std::string::npos) << r.out;  // b.txt, reserve.bin, sub/a.txt
    EXPECT_TRUE(fs::exists(dir / "reserve.bin"));                        // not a session: left alone
    EXPECT_FALSE(fs::exists(dir / "index.json"));
    const std::string report = read_file(dir / "preview-report.json");
    EXPECT_NE(report.find("\"rel\": \"sub/a.txt\", \"type\": \"doc\", \"ext\": \"txt\", \"size\": 5"),
              std::string::npos);
    EXPECT_NE(report.find("\"duplicate_of\": \"b.txt\""), std::string::npos);
    EXPECT_EQ(report.find("hostname"), std::string::npos);  // the link to a folder is not walked
    fs::remove(dir / "preview-report.json");

    // The earlier report and the output folder inside the input are not listed.
    RunResult inside = testsupport::salvor({"preview", "--dir", dir.path().string(), "--out", (dir / "out").string(),
                               "--max-files", "x", "--no-thumbs"});
    // The value "x" for --max-files is no number, yet the run succeeds and lists the three files.
    // It is not read as 0, which in the last run here lists none.
    ASSERT_EQ(inside.exit_code, 0) << inside.err;
    EXPECT_NE(inside.out.find("合计 3 个文件"), std::string::npos) << inside.out;
    // The folder `out` now exists inside the input with a report in it, which was not so when the
    // previous run began. The count staying at 3 shows that it is left out.
    RunResult again = testsupport::salvor({"preview", "--dir", dir.path().string(), "--out", (dir / "out").string()});
    EXPECT_NE(again.out.find("合计 3 个文件"), std::string::npos) << again.out;

    // Without --out the report goes into the previewed folder itself, where it is read back below.
    // A limit of 0 gives an empty list and still exits with 0.
    RunResult none = testsupport::salvor({"preview", "--dir", dir.path().string(), "--max-files", "0"});
    ASSERT_EQ(none.exit_code, 0);
    EXPECT_NE(read_file(dir / "preview-report.json").find("  \"files\": [\n  ]\n"), std::string::npos);
}

// Carved names may hold anything a file name may: the summary shows each with its control characters as
// '?', so that none retitles, clears or moves about her terminal, its thumbnail's path included.
TEST(PreviewCommand, NamesReachHerTerminalWithoutTheirControlCharacters) {
    if (auto why = why_no_tool("convert"); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::string title = "f1\x1B]0;Xorg\x07\x1B[2J", csi = "f2\xC2\x9B" "2J";
    write_file(dir / (title + ".txt"), "hello");
    testsupport::sh("convert -size 64x48 gradient:red-blue " + testsupport::q(dir / (csi + ".jpg")));
    RunResult r = testsupport::salvor({"preview", "--dir", dir.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string control : {"\x1B", "\x07", "\xC2\x9B"})
        EXPECT_EQ(r.out.find(control), std::string::npos) << r.out;
    // Each control character becomes one '?': ESC, BEL and ESC in the first name give "?", "?" and
    // "?", and the printable text between them stays. In the second name the two bytes C2 9B are
    // one character, so they give a single '?' and not two.
    EXPECT_NE(r.out.find("f1?]0;Xorg??[2J.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("thumbs/f2?2J.jpg.jpg"), std::string::npos) << r.out;
}

// A preview waiting for another preview of the session to let go still ends when asked to: on Ctrl+C
// with its reason, on the shell's SIGTERM at once, and either way without touching the session.
TEST(PreviewCommand, AWaitForAnotherPreviewEndsWhenAskedTo) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        // These two files are what PlainFolder's folder lacks: a session description, and the lock
        // file on which previews of a session take turns.
        write_file(dir / "session.json", "{}");
        write_file(dir / "session.lock", "preview\n");
        // O_CLOEXEC keeps the descriptor out of the preview started below. A flock belongs to the
        // open file, so an inherited copy would go on holding the lock after this test closes its
        // own.
        const int held = ::open((dir / "session.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        // The preview's output goes to a separate folder, since log files inside the session would
        // show up in the comparison of its tree.
        TempDir logs;
        testsupport::Background waiting({"preview", "--dir", dir.path().string()}, logs.path(), "waiting");
        bool said = false;
        // Waits up to 200 * 25 ms, 5 seconds, for the message that the preview is queued. A signal
        // sent earlier could arrive before the wait has begun and would test something else.
        for (int i = 0; i < 200 && !said; ++i) {
            said = waiting.out().find("另一个预览正在整理这个会话，等它做完…") != std::string::npos;
            if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(said) << waiting.out();
        const auto before = testsupport::tree_snapshot(dir.path());
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(waiting.pid(), sig), 0);
        bool ended = false;
        // The lock stays held through this loop, so a run that ends here ended because of the
        // signal and not because its turn came. It is released before the assertion, so that a run
        // still waiting is not left blocked behind it.
        while (!(ended = waiting.ended()) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(held);
        ASSERT_TRUE(ended) << "still waiting for the lock";
        const RunResult r = waiting.wait();
        // Ctrl+C has one outcome, exit code 1 with the reason. For SIGTERM two are accepted: 128 +
        // 15 = 143, or 1 when the wait notices the stop first.
        if (sig == SIGINT) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "✗ 等另一个预览的时候被中止了，这个会话没有动\n");
        } else {
            // Ended by the request to end, or by the wait seeing the stop that request raises first.
            EXPECT_TRUE(r.exit_code == 128 + SIGTERM || r.exit_code == 1) << r.exit_code;
        }
        testsupport::expect_tree_as_before(before, dir.path());
    }
}

// Exit code 2 marks a command line that is not understood, 1 a path that cannot be previewed. The
// case with both a missing folder and --bogus ends with 2, so arguments are judged before the disk
// is looked at.
TEST(PreviewCommand, UsageAndErrors) {
    const std::string usage = "用法: salvor preview --dir <恢复产物目录> [--out <目录>] [--no-thumbs]\n";
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"preview"}, 2, usage},
        {{"preview", "--dir"}, 2, usage},
        {{"preview", "--dir", "/nonexistent/x", "--bogus"}, 2, "未知参数: --bogus\n"},
        {{"preview", "--dir", "/nonexistent/x"}, 1, "✗ 目录不存在：/nonexistent/x\n"},
        {{"preview", "--dir", "/etc/hostname"}, 1, "✗ 不是目录：/etc/hostname\n"},
        {{"organize-status", "--session"}, 2, "用法: salvor organize-status --session <session目录>\n"},
        {{"organize-status", "--dir", "x"}, 2, "未知参数: --dir\n"},
    };
    for (const auto& c : cases) {
        RunResult r = testsupport::salvor(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
}

namespace {

// Every file under `dir`, by path relative to it, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    // Relative keys and full contents let trees in different folders be compared, which snapshot()
    // cannot do with its full paths and write times.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return out;
}

// The report without the lines that name the run rather than the files.
std::string report_body(const fs::path& report) {
    // Each match takes its line end along, so the line disappears without leaving a blank one.
    // output_dir has to go because every worker count writes to a folder of its own.
    static const std::regex run_lines("  \"(generated_at|output_dir)\": [^\n]*\n");
    return std::regex_replace(read_file(report), run_lines, "");
}

// Puts `width` x `height` into the first frame header of a JPEG.
void claim_size(const fs::path& jpeg, uint16_t width, uint16_t height) {
    std::string bytes = read_file(jpeg);
    // FF C0 opens a baseline frame header; a progressive file uses another marker and would fail
    // the assertion below. After the two marker bytes come two of length and one of precision, so
    // the height starts at offset 5 and the width at 7, high byte first: 60000 is EA 60. The
    // picture data is left as it was.
    const size_t sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    bytes[sof + 5] = static_cast<char>(height >> 8);
    bytes[sof + 6] = static_cast<char>(height & 0xFF);
    bytes[sof + 7] = static_cast<char>(width >> 8);
    bytes[sof + 8] = static_cast<char>(width & 0xFF);
    write_file(jpeg, bytes);
}

}  // namespace

// The picture library comes in a module salvor loads on its first picture: a command that makes no
// thumbnail never maps it, and a module that cannot be loaded fails each picture with its reason, never
// the run.
TEST(PictureModule, LoadedOnlyForPicturesAndItsFaultsAreReported) {
    if (auto why = why_no_tool("convert"); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    fs::create_directories(dir / "in");
    sh(fmt::format("convert -size 320x200 gradient:navy-orange '{}'", (dir / "in/a.jpg").string()));
    // The loader's own account of every library it maps.
    const std::vector<std::string> traced = {"LD_DEBUG=files"};
    // With LD_DEBUG=files the glibc loader writes to standard error, so the search is in `err`.
    // The name appears there when the library is mapped at run time too, not just at program
    // start.
    auto maps_the_library = [](const RunResult& r) { return r.err.find("libvips.so") != std::string::npos; };

    // The negative half of the check. If salvor were linked against the library directly, even
    // this command would map it before main runs.
    RunResult help = testsupport::salvor({"help"}, traced);
    ASSERT_EQ(help.exit_code, 0) << help.err;
    EXPECT_FALSE(maps_the_library(help));
    RunResult made = testsupport::salvor({"preview", "--dir", (dir / "in").string(), "--out", (dir / "ok").string()}, traced);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_TRUE(maps_the_library(made));
    EXPECT_TRUE(fs::exists(dir / "ok/thumbs/a.jpg.jpg"));

    // A copy of salvor takes the module beside it first; this one is no module at all.
    fs::create_directories(dir / "bin");
    // The copy gives salvor a folder of its own, so the unusable module planted beside it does not
    // disturb the binary the other tests run.
    fs::copy_file(SALVOR_BIN, dir / "bin/salvor");
    write_file(dir / "bin/salvor-pictures.so", "not a module");
    RunResult broken = testsupport::run(
        {(dir / "bin/salvor").string(), "preview", "--dir", (dir / "in").string(), "--out", (dir / "broken").string()});
    // A picture that fails costs its thumbnail, not the run: the exit code stays 0, the reason
    // with the module's path stands in the report, and no thumbnail file is left.
    ASSERT_EQ(broken.exit_code, 0) << broken.err;
    const std::string report = read_file(dir / "broken/preview-report.json");
    EXPECT_NE(report.find(fmt::format("GDI+ 初始化失败（Status=1）: 图片组件 {} 载入失败（",
                                      (dir / "bin/salvor-pictures.so").string())),
              std::string::npos)
        << report;
    EXPECT_FALSE(fs::exists(dir / "broken/thumbs/a.jpg.jpg"));
}

// Runs the same input with one worker and then with several, and demands identical reports and
// thumbnail bytes. The input mixes sizes, duplicates and damaged files so that pictures finish out
// of order and failures happen beside successes.
TEST(PreviewWorkers, ReportAndThumbnailsAreTheSameForAnyWorkerCount) {
    SKIP_UNLESS(testsupport::why_no_tools({"convert", "ffmpeg", "zip"}));
    TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in / "sub");
    testsupport::make_sample_media(in);
    // The fixed seeds give twelve different pictures, from 237x173 for p1 to 644x426 for p12.
    // copy.jpg repeats a.jpg for the duplicate check, cut.jpg and broken.mp4 stop short, and
    // big.jpg is progressive. huge.jpg starts as a valid copy of p5 whose header is changed next.
    sh(fmt::format("cd '{}' && for i in 1 2 3 4 5 6 7 8 9 10 11 12; do "
                   "convert -seed $i -size $((200 + i * 37))x$((150 + i * 23)) plasma:fractal -quality 85 sub/p$i.jpg; done && "
                   "cp a.jpg sub/copy.jpg && head -c 9000 sub/p3.jpg > sub/cut.jpg && "
                   "convert -size 5000x4000 gradient:red-blue -interlace JPEG -quality 60 big.jpg && "
                   "cp sub/p5.jpg huge.jpg && cp c.mp4 sub/c2.mp4 && head -c 30000 c.mp4 > sub/broken.mp4",
                   in.string()));
    // Far over what any decoder is given: refused from its header while the others decode beside it.
    claim_size(in / "huge.jpg", 60000, 60000);
    // Bad bytes in the middle of a picture: its decoder complains while other pictures decode. Bytes
    // alone can happen to form a valid scan that no decoder could fault; the stray end marker among
    // them cannot.
    {
        std::string bytes = read_file(in / "sub/p7.jpg");
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 400; ++i) bytes[i] = static_cast<char>(0x5A);
        // The replacement swaps two bytes for two, so the file keeps its length and the marker FF
        // D9 lands halfway through the 400 damaged bytes.
        bytes.replace(bytes.size() / 2 + 200, 2, "\xFF\xD9", 2);
        write_file(in / "sub/p7.jpg", bytes);
    }

    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 2. On a
    // two-core machine the list below is 1, 2, 2, and the last run writes into out2 again.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    std::string first_report;
    std::map<std::string, std::string> first_thumbs;
    for (const unsigned jobs : {1u, 2u, cores}) {
        const fs::path out = dir / ("out" + std::to_string(jobs));
        RunResult r = testsupport::salvor(
            {"preview", "--dir", in.string(), "--out", out.string(), "--jobs", std::to_string(jobs)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string report = report_body(out / "preview-report.json");
        const auto thumbs = tree_of(out / "thumbs");
        // The single-worker run sets the reference, and only here are the contents themselves
        // checked: huge.jpg is listed but gets no thumbnail, and neither does the damaged p7. The
        // later runs inherit these checks through the comparison.
        if (jobs == 1) {
            first_report = report;
            first_thumbs = thumbs;
            EXPECT_NE(report.find("\"rel\": \"huge.jpg\""), std::string::npos);
            EXPECT_NE(report.find("\"duplicate_of\": \"a.jpg\""), std::string::npos);
            EXPECT_TRUE(thumbs.count("big.jpg.jpg"));
            EXPECT_FALSE(thumbs.count("huge.jpg.jpg"));
            EXPECT_FALSE(thumbs.count("sub/p7.jpg.jpg"));
            EXPECT_TRUE(thumbs.count("sub/p12.jpg.jpg"));
            continue;
        }
        EXPECT_EQ(report, first_report) << jobs << " workers";
        // Equal counts together with the loop below, which finds every reference name with the
        // same bytes, mean that the two sets match: nothing is missing and nothing is extra.
        EXPECT_EQ(thumbs.size(), first_thumbs.size()) << jobs << " workers";
        for (const auto& [name, bytes] : first_thumbs)
            EXPECT_TRUE(thumbs.count(name) && thumbs.at(name) == bytes) << name << " with " << jobs << " workers";
    }
    EXPECT_NE(testsupport::salvor({"help"}).err.find("--jobs <N>"), std::string::npos);
}
