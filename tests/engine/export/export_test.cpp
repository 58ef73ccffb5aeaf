// The export's parts on their own: protocol lines, --files values, the session gate, products and the
// clean view, selection, names that never overwrite, the manifest, and where a file system's bytes
// really live (a small sysfs tree built per test). The destination rules are tested with their stage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>

#include "engine/destination/destination.h"
#include "engine/export/export.h"
#include "engine/destination/exportlines.h"
#include "engine/export/exportmanifest.h"
#include "engine/export/exportselect.h"
#include "platform/exportfs.h"
#include "tests/support.h"

using namespace salvor;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// The pointer refers into the caller's result, so it may be dereferenced only while that result
// lives. Null means success, which lets a test write ASSERT_TRUE(error_of(x)) to demand a failure.
const ExportError* error_of(const auto& result) { return result ? nullptr : &result.failure(); }

// Builds an entry that passes every filter, so a test spoils just the one field it is about. A rel
// without a slash works too: rfind gives npos, npos + 1 wraps to 0, and the whole rel becomes the
// name.
IndexEntry entry(std::string rel, uint64_t len = 10, bool ok = true) {
    IndexEntry e;
    e.rel = rel;
    e.name = rel.substr(rel.rfind('/') + 1);
    e.len = len;
    e.verified = ok;
    e.sha256 = std::string(64, 'a');
    e.status = "complete";
    e.cleaned = true;
    return e;
}

}  // namespace

// ---- Records and lines ----

TEST(ExportLines, NeedBytesAddsATenPercentMarginOfAtLeast200MiB) {
    // The floor and the tenth meet at 2097152000, whose tenth is exactly 209715200. One byte more
    // must round the tenth up: 2097152001 + 209715201 = 2306867202. The last two totals would
    // overflow 64 bits once the margin is added, so the result has to stick at UINT64_MAX; a
    // wrapped, small number would let a full disk pass.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 209715200},          {1000, 209716200},         {379165082, 588880282},  // 361.6 MB: the margin is the floor
        {2097152000, 2306867200}, {2097152001, 2306867202}, {1073741824, 1283457024},
        {UINT64_MAX, UINT64_MAX}, {17000000000000000000ull, UINT64_MAX},
    };
    for (auto [total, need] : cases) EXPECT_EQ(need_bytes(total), need) << total;
}

TEST(ExportLines, EventsPrintAsTheShellReadsThem) {
    using namespace export_event;
    // Thirty characters, but ninety bytes in UTF-8: longer than the 28-character name column by
    // either count, so its row shows that a long name is neither cut nor padded.
    const std::string chinese30 = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "照";
        return s;
    }();
    // In a row the name is padded to 28 characters, then comes one space and the size
    // right-aligned in 10. "a.jpg" needs 23 spaces and "照片.jpg" 22, so characters are counted, not
    // bytes or screen columns. A hash is cut to its first 16 digits. U+009B is two bytes in UTF-8
    // yet becomes a single "?". Its literal is split before "2J" because a hex escape would
    // otherwise swallow the 2.
    const std::pair<ExportEvent, std::string> cases[] = {
        {Total{3, 1536}, "总数    : 3 个文件，合计 1.5 KB\n\n"},
        {Start{"a_1.jpg", "recovered.1/a.jpg", 1000}, "▶ a_1.jpg  1000  recovered.1/a.jpg\n"},
        {Bytes{"a.jpg", 4096, 10000}, "↻ 4096 10000 a.jpg\n"},
        {Row{{"a.jpg", "r/a.jpg", std::string(64, 'b'), "", 1000, true, false}},
         "  ✓ a.jpg" + std::string(23 + 1 + 4, ' ') + "1000 B  bbbbbbbbbbbbbbbb\n"},
        {Row{{"照片.jpg", "r/x", "", "读卡失败", 2048, false, false}},
         "  ✗ 照片.jpg" + std::string(22 + 1 + 4, ' ') + "2.0 KB" + "  " + "  读卡失败\n"},
        {Row{{chinese30, "r/x", "abc", "", 5, true, false}}, "  ✓ " + chinese30 + " " + std::string(7, ' ') + "5 B  abc\n"},
        // A control character from a session file cannot split a line.
        {Start{"a\nb.jpg", "r/a\rb", 1}, "▶ a?b.jpg  1  r/a?b\n"},
        // Nor retitle or clear her terminal, by C0 or by C1 (U+009B, the one-character CSI).
        {Bytes{"a\x1B]0;Xorg\x07\xC2\x9B" "2J.jpg", 1, 2}, "↻ 1 2 a?]0;Xorg??2J.jpg\n"},
    };
    for (const auto& [event, text] : cases) EXPECT_EQ(export_event_text(event), text);
}

// Neither value identifies a failure alone: a blocked target and a full one share the word
// "target" but exit with 3 and 4, while a blocked target and a card failure share exit code 3.
TEST(ExportLines, KindsMapToVerdictAndExitCode) {
    EXPECT_EQ(export_kind_json(ExportErrorKind::TargetBlocked), "target");
    EXPECT_EQ(export_kind_code(ExportErrorKind::TargetBlocked), 3);
    EXPECT_EQ(export_kind_json(ExportErrorKind::NoSpace), "target");
    EXPECT_EQ(export_kind_code(ExportErrorKind::NoSpace), 4);
    EXPECT_EQ(export_kind_json(ExportErrorKind::Other), "other");
    EXPECT_EQ(export_kind_code(ExportErrorKind::Other), 1);
    EXPECT_EQ(export_kind_json(ExportErrorKind::Card), "card");
    EXPECT_EQ(export_kind_code(ExportErrorKind::Card), 3);
    // The failure must remain one line of valid JSON, so quotes and the line break inside the
    // message come out escaped.
    EXPECT_EQ(dry_run_failure_line({ExportErrorKind::Other, "a \"b\"\nc"}),
              "{\"ok\": false, \"kind\": \"other\", \"code\": 1, \"error\": \"a \\\"b\\\"\\nc\"}");
}

// ---- --files ----

TEST(ExportSelection, FilesOptionForms) {
    using K = ExportSelection::Kind;
    // The keywords are matched after trimming and without regard to case. Commas and semicolons
    // both separate names, empty pieces vanish, and a space inside a name stays. "..\x" is still
    // accepted at this stage; select_entries is what refuses it.
    struct Case {
        std::string value;
        K kind;
        std::vector<std::string> names;
    } cases[] = {
        {" ALL ", K::All, {}},
        {"*", K::All, {}},
        {"All", K::All, {}},
        {"Cleaned", K::Cleaned, {}},
        {"a.jpg; b.jpg,,c.jpg", K::Names, {"a.jpg", "b.jpg", "c.jpg"}},
        {"my photo.jpg,..\\x", K::Names, {"my photo.jpg", "..\\x"}},
    };
    for (const auto& c : cases) {
        auto s = parse_files_option(c.value);
        ASSERT_TRUE(s.ok()) << c.value;
        EXPECT_EQ(s->kind, c.kind) << c.value;
        EXPECT_EQ(s->names, c.names) << c.value;
    }
    // A value made of nothing but blanks and separators is an error, not an empty selection and
    // not "all", so a caller whose variable came out empty does not export something it never
    // asked for.
    for (const char* empty : {"", "  ", " , ;; ,"}) {
        auto s = parse_files_option(empty);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "--files 为空。用 all 表示全部，或用逗号分隔文件名，或 @清单文件");
    }
}

TEST(ExportSelection, ListFiles) {
    TempDir t;
    // The last line has blanks on both sides and a Windows line ending. Without trimming the
    // carriage return, the name would be "f1.jpg\r" and match no file.
    write_file(t / "list.txt", "# chosen in the window\n\n   f1.jpg  \r\n");
    auto s = parse_files_option("@" + (t / "list.txt").string());
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->kind, ExportSelection::Kind::Names);
    EXPECT_EQ(s->names, std::vector<std::string>{"f1.jpg"});

    // A list with only comments and blank lines fails with its own message, which names the list
    // file and so differs from the one for an empty option value.
    write_file(t / "empty.txt", "# nothing\n\n");
    auto e = parse_files_option("@" + (t / "empty.txt").string());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), fmt::format("清单文件 {} 里没有文件名", (t / "empty.txt").string()));

    auto missing = parse_files_option("@" + (t / "nope.txt").string());
    ASSERT_FALSE(missing.ok());
    // Only the start is compared, since the rest of the message is the reason for the failed read.
    EXPECT_TRUE(missing.error().starts_with(fmt::format("读不到清单文件 {}: ", (t / "nope.txt").string())));

    // A device or FIFO named as list file is refused, not read forever.
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
    // Nobody ever writes to this FIFO, so an ordinary blocking open would hang the whole test run
    // here instead of failing one check.
    EXPECT_FALSE(parse_files_option("@" + (t / "fifo").string()).ok());
}

// ---- Session gate ----

TEST(ExportSelection, GateHoldsBackSessionsNotYetOrganized) {
    // The gate returns an error when the session must wait and nothing when export may go on. The
    // steps below change session.json first, with no index present, and then keep organize_flow at
    // 1 while changing what stands at index.json.
    TempDir t;
    auto unreadable = organize_gate(t.path());
    ASSERT_TRUE(unreadable) << "no session.json at all";
    EXPECT_TRUE(unreadable->message.starts_with("读不到 " + (t / "session.json").string())) << unreadable->message;
    // A flow of 0, like a missing key in the next step, marks a session that needs no index, so
    // the gate opens although index.json does not exist.
    write_file(t / "session.json", "{\n  \"device\": \"x\",\n  \"organize_flow\": 0\n}\n");
    EXPECT_FALSE(organize_gate(t.path()));
    write_file(t / "session.json", "{\n  \"device\": \"x\"\n}\n");
    EXPECT_FALSE(organize_gate(t.path()));
    // The number in quotes is a type error. Reading it as 1, or treating it as absent, would hide
    // a damaged session file, and absent would even open the gate.
    write_file(t / "session.json", "{\n  \"device\": \"x\",\n  \"organize_flow\": \"1\"\n}\n");
    ASSERT_TRUE(organize_gate(t.path()));
    EXPECT_EQ(organize_gate(t.path())->message, (t / "session.json").string() + "：\"organize_flow\" 应是整数，却是文字");
    // The one combination that means "not yet organized": the flow is 1 and there is no
    // index.json.
    write_file(t / "session.json", "{\n  \"device\": \"x\",\n  \"organize_flow\": 1\n}\n");
    auto gate = organize_gate(t.path());
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->kind, ExportErrorKind::Other);
    EXPECT_EQ(gate->message, "扫描结果尚未整理完成，暂时不能恢复。请先点「重试」完成整理。");
    // Thirty characters of three UTF-8 bytes each. The size would differ if the source text were
    // compiled in another encoding, which comparing two literals cannot reveal.
    EXPECT_EQ(gate->message.size(), 90u);
    // Whatever is there under the name is the index's reader's to judge (and to refuse as no index).
    fs::create_directory(t / "index.json");
    EXPECT_FALSE(organize_gate(t.path()));
    fs::remove(t / "index.json");
    // The link's target does not exist. A check that follows links would report the index as
    // absent and hold the session back, so the gate has to look at the name itself.
    fs::create_symlink(t / "elsewhere.json", t / "index.json");
    EXPECT_FALSE(organize_gate(t.path()));
    fs::remove(t / "index.json");
    write_file(t / "index.json", "{}");
    EXPECT_FALSE(organize_gate(t.path()));
}

// ---- Products of a session without an index ----

TEST(ExportSelection, ProductsLeavePhotoRecsOwnFilesAndLinksOut) {
    TempDir t;
    fs::create_directories(t / "recovered/sub");
    fs::create_directories(t / "recovered.1");
    // These names are recognised in either case, and a report may carry a number after the
    // underscore.
    for (const char* own : {"report.xml", "REPORT_12.XML", "photorec.log", "a.ses"})
        write_file(t / "recovered.1" / own, "x");
    // The underscore must be followed by digits and nothing else. "report_.xml" has none and
    // "report_1a.xml" has a letter, so both count as recovered files and must not be dropped.
    write_file(t / "recovered.1/report_.xml", "12");
    write_file(t / "recovered.1/report_1a.xml", "1");
    write_file(t / "recovered.1/f100.jpg", "123");
    write_file(t / "recovered/f100.jpg", "1234");
    write_file(t / "recovered/sub/f200.png", "1");
    write_file(t / "outside.jpg", "secret");
    // The target lies in the session folder but in no recovered folder. Following the link would
    // export a file that was never recovered.
    fs::create_symlink(t / "outside.jpg", t / "recovered/link.jpg");
    // This link leads back to the session folder itself, so a walk that followed it would go round
    // through recovered/loop/recovered and list files again under longer names.
    fs::create_directory_symlink(t.path(), t / "recovered/loop");

    auto products = collect_products(t.path(), list_recovered_dirs(t.path()));
    ASSERT_TRUE(products.ok()) << products.error();
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& p : *products) got.emplace_back(p.rel, p.size);
    // The order agrees with a byte comparison of the rels: "." sorts before "/", so recovered.1
    // comes ahead of recovered. Both f100.jpg files appear, told apart by folder and by size.
    const std::vector<std::pair<std::string, uint64_t>> want = {
        {"recovered.1/f100.jpg", 3},     {"recovered.1/report_.xml", 2},
        {"recovered.1/report_1a.xml", 1}, {"recovered/f100.jpg", 4},
        {"recovered/sub/f200.png", 1},
    };
    EXPECT_EQ(got, want);

    // A folder that cannot be listed ends the collection.
    std::vector<RecoveredDir> gone = {{7, t / "recovered.7"}};
    // The list is made by hand to name a folder that does not exist. Returning the remaining
    // products instead of an error would pass off a partial export as a full one.
    auto err = collect_products(t.path(), gone);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.error().starts_with("读目录失败 " + (t / "recovered.7").string() + ": "));
}

TEST(ExportSelection, CleanViewFromThePreviewReport) {
    TempDir t;
    // Each row tests one rule. A fragment is dropped though it is not junk, a duplicate_of that
    // holds a string drops the row while null does not, and a row without a rel marks nothing.
    // Marks count only directly in a row of "files": the junk flag nested under "x" must not reach
    // e.jpg, nor the one in "summary" any product.
    write_file(t / "preview-report.json",
               "{\n  \"summary\": {\"rel\": \"recovered/ignored.jpg\", \"junk\": true},\n  \"files\": [\n"
               "    {\"rel\": \"recovered/a.jpg\", \"status\": \"complete\", \"junk\": false, \"duplicate_of\": null},\n"
               "    {\"rel\": \"recovered/b.jpg\", \"status\": \"fragment\", \"junk\": false},\n"
               "    {\"rel\": \"recovered/c.jpg\", \"status\": \"complete\", \"junk\": true},\n"
               "    {\"rel\": \"recovered/d.jpg\", \"status\": \"complete\", \"duplicate_of\": \"recovered/a.jpg\"},\n"
               "    {\"x\": {\"rel\": \"recovered/e.jpg\", \"junk\": true}, \"rel\": \"recovered/e.jpg\"},\n"
               "    {\"status\": \"fragment\"}\n"
               "  ]\n}\n");
    const std::vector<ProductFile> products = {{"recovered/a.jpg", 1}, {"recovered/b.jpg", 1}, {"recovered/c.jpg", 1},
                                               {"recovered/d.jpg", 1}, {"recovered/e.jpg", 1}};
    auto skip = load_cleaned_view(t / "preview-report.json", products);
    ASSERT_TRUE(skip.ok()) << skip.error();
    EXPECT_EQ(*skip, (std::vector<std::string>{"recovered/b.jpg", "recovered/c.jpg", "recovered/d.jpg"}));

    // The returned rels are those to leave out, so dropping b, c and d from the five products
    // leaves a and e.
    auto kept = drop_cleaned_products(products, *skip);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].rel, "recovered/e.jpg");

    // Her report may name a product any number of times, and rels no product has: what is kept is one
    // mark per product.
    std::string rows = "{\n  \"files\": [\n";
    // Odd rows name c.jpg, 100000 times in all, and even rows name files no product has. The
    // result must still hold one rel, so its size is bounded by the products and not by the
    // report.
    for (int i = 0; i < 200000; ++i)
        rows += fmt::format("    {{\"rel\": \"recovered/{}.jpg\", \"junk\": true}},\n", i % 2 ? "c" : fmt::format("x{}", i));
    write_file(t / "preview-report.json", rows + "    {\"rel\": \"recovered/a.jpg\"}\n  ]\n}\n");
    auto repeated = load_cleaned_view(t / "preview-report.json", products);
    ASSERT_TRUE(repeated.ok()) << repeated.error();
    EXPECT_EQ(*repeated, (std::vector<std::string>{"recovered/c.jpg"}));

    // The ends of the message are checked and the system's reason between them is left open. The
    // closing hint matters because the user gets past this error by making the preview first.
    auto missing = load_cleaned_view(t / "none.json", products);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("读不到预览报告 " + (t / "none.json").string() + "："));
    EXPECT_TRUE(missing.error().ends_with("（先用 salvor preview 生成清理视图，才能按 cleaned 导出）"));
    // A report that is no report of ours is refused, not read past.
    write_file(t / "preview-report.json", "{\"files\": [\n{\"rel\": \"a\", \"junk\": \"yes\"}\n]}\n");
    // The faulty value stands on the second line of the file, and the message has to give that
    // number. Taking "yes" for true or false would silently change what gets exported.
    auto wrong = load_cleaned_view(t / "preview-report.json", products);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), (t / "preview-report.json").string() + " 第 2 行：\"junk\" 应是 true 或 false，却是文字");
    // The document ends on the first line, so the row after it is trailing text. The whole report
    // is refused; neither ignoring the row nor applying it will do.
    write_file(t / "preview-report.json", "{\"files\": []}\n{\"rel\": \"recovered/after.jpg\", \"junk\": true}\n");
    EXPECT_FALSE(load_cleaned_view(t / "preview-report.json", products).ok());
}

// ---- Applying a selection ----

TEST(ExportSelection, SelectingIndexEntries) {
    // a.jpg is fully exportable, b.jpg was dropped by the cleanup, and c.jpg is not finished. The
    // checks below tell these cases apart.
    std::vector<IndexEntry> entries = {entry("recovered.1/a.jpg"), entry("recovered.1/b.jpg"), entry("recovered.1/c.jpg")};
    entries[1].cleaned = false;
    entries[2].status = "pending";
    // Takes the value without asking whether there is one, so it is meant only for selections that
    // must succeed.
    auto names = [](const auto& result) {
        std::vector<std::string> out;
        for (const auto& e : (*result).items) out.push_back(e.name);
        return out;
    };
    ExportSelection all;
    // With true as the last argument the pending c.jpg stays out; with false it is let in. Being
    // outside the clean view does not matter to "all", so b.jpg is there both times.
    EXPECT_EQ(names(select_entries(entries, all, true)), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    EXPECT_EQ(names(select_entries(entries, all, false)), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));

    ExportSelection cleaned{ExportSelection::Kind::Cleaned, {}};
    auto c = select_entries(entries, cleaned, true);
    EXPECT_EQ(names(c), std::vector<std::string>{"a.jpg"});
    // Two skipped: b.jpg for the cleanup and c.jpg for its status. The count covers everything the
    // selection left behind, not just the cleanup's share.
    EXPECT_EQ((*c).skipped, 2u);
    // A clean view that leaves nothing is an error, so an export that would write no files is not
    // reported as a success.
    auto none = select_entries({entries[1]}, cleaned, true);
    ASSERT_TRUE(error_of(none));
    EXPECT_EQ(error_of(none)->message, "清理视图里没有可导出的文件（全部被判为重复/无效碎片/垃圾）");

    // A backslash in a request matches the slash in a rel. The result follows the order of the
    // request, not of the index, and a name given twice is returned twice, so later stages must
    // cope with repeats.
    ExportSelection by_name{ExportSelection::Kind::Names, {"recovered.1\\b.jpg", "a.jpg", "a.jpg"}};
    EXPECT_EQ(names(select_entries(entries, by_name, true)), (std::vector<std::string>{"b.jpg", "a.jpg", "a.jpg"}));

    // All names that cannot be found are reported together, in the order asked for. One missing
    // name fails the whole selection even though a.jpg could be exported.
    ExportSelection missing{ExportSelection::Kind::Names, {"c.jpg", "zz.jpg", "a.jpg"}};
    auto m = select_entries(entries, missing, true);
    ASSERT_TRUE(error_of(m));
    EXPECT_EQ(error_of(m)->message, "这些文件在会话里不存在：c.jpg, zz.jpg") << "a pending entry is not found";

    // The first entry whose rel or name matches decides, even when it cannot be exported and a later one could.
    std::vector<IndexEntry> twins = {entry("recovered.1/d.jpg"), entry("recovered.1/e.jpg"), entry("recovered.2/d.jpg"),
                                     entry("recovered.2/e.jpg")};
    twins[1].status = "pending";
    // A bare name matches the entry's name and takes the first hit, in recovered.1. A full rel
    // passes over the pending recovered.1/e.jpg and reaches the complete one in recovered.2.
    ExportSelection first_hit{ExportSelection::Kind::Names, {"d.jpg", "recovered.2/e.jpg"}};
    const auto hits = (*select_entries(twins, first_hit, true)).items;
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].rel, "recovered.1/d.jpg");
    EXPECT_EQ(hits[1].rel, "recovered.2/e.jpg");
    // The bare e.jpg hits the pending entry first, and the search does not go on to
    // recovered.2/e.jpg. Doing so would hand over a different file under the name the user picked.
    ExportSelection shadowed{ExportSelection::Kind::Names, {"e.jpg"}};
    ASSERT_TRUE(error_of(select_entries(twins, shadowed, true)));

    // An illegal name outranks missing ones: zz.jpg comes earlier and is missing too, yet only the
    // climbing name is reported, spelled as it was given.
    ExportSelection climbing{ExportSelection::Kind::Names, {"zz.jpg", "..\\x.jpg", "yy.jpg"}};
    auto bad = select_entries(entries, climbing, true);
    ASSERT_TRUE(error_of(bad));
    EXPECT_EQ(error_of(bad)->message, "文件名不合法：..\\x.jpg");
}

TEST(ExportSelection, SelectingProducts) {
    TempDir t;
    const std::vector<ProductFile> products = {{"recovered/f1.jpg", 1}, {"recovered/f2.jpg", 2}};
    ExportSelection by_name{ExportSelection::Kind::Names, {"f1.jpg"}};
    auto m = select_products(products, by_name, t.path());
    ASSERT_TRUE(error_of(m));
    EXPECT_EQ(error_of(m)->message, "这些文件在 session 里不存在：f1.jpg") << "copy mode matches the full rel only";
    // The backslash form is accepted here as well, as long as the folder part is present.
    by_name.names = {"recovered\\f2.jpg"};
    auto ok = select_products(products, by_name, t.path());
    ASSERT_FALSE(error_of(ok));
    EXPECT_EQ((*ok).items.at(0).rel, "recovered/f2.jpg");

    // For the clean view the report is looked up in the folder passed as the last argument. It
    // does not exist yet, so the loader's message must come through as the selection's error.
    ExportSelection cleaned{ExportSelection::Kind::Cleaned, {}};
    auto no_report = select_products(products, cleaned, t.path());
    ASSERT_TRUE(error_of(no_report));
    EXPECT_TRUE(error_of(no_report)->message.starts_with("读不到预览报告 "));
    // Marking f1.jpg as junk leaves one of the two products and raises the skipped count to 1.
    write_file(t / "preview-report.json", "{\n  \"files\": [\n    {\"rel\": \"recovered/f1.jpg\", \"junk\": true}\n  ]\n}\n");
    auto c = select_products(products, cleaned, t.path());
    ASSERT_FALSE(error_of(c));
    EXPECT_EQ((*c).items.size(), 1u);
    EXPECT_EQ((*c).skipped, 1u);
}

// ---- Names that never overwrite ----

TEST(ExportManifest, NumberedNames) {
    // The number goes before the last dot only. A leading dot starts a name and not an extension,
    // and ".." has no extension either. A number already in the name is left alone: IMG_1 becomes
    // IMG_1_1, not IMG_2.
    const std::pair<std::string, std::string> cases[] = {
        {"archive.tar.gz", "archive.tar_1.gz"}, {".hidden", ".hidden_1"}, {"README", "README_1"},
        {"..", ".._1"},                         {"IMG_1.jpg", "IMG_1_1.jpg"},
    };
    for (const auto& [name, first] : cases) EXPECT_EQ(numbered_name(name, 1), first);

    TempDir t;
    write_file(t / "IMG_1.jpg", "x");
    fs::create_directory(t / "IMG_1_1.jpg");
    fs::create_symlink(t / "nowhere", t / "IMG_1_2.jpg");
    // The plain name is a file, _1 a folder and _2 a link to nothing, so the search must reach _3.
    // Testing existence through the link would call _2 free.
    auto d = unique_dest_name(t.path(), "IMG_1.jpg");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "IMG_1_3.jpg") << "files, folders and dangling links all count as taken";
    EXPECT_EQ(d->path, t / "IMG_1_3.jpg");

    // The search is bounded: when each candidate is taken it gives up with no name instead of
    // looping forever.
    auto never = first_free_name("a.jpg", [](const std::string&) { return true; });
    EXPECT_FALSE(never);
    unsigned asked = 0;
    // The callback says whether a name is taken. Its comma expression first counts the call and
    // then frees only a_9999.jpg, so the 10000 questions are the plain name plus the numbers 1 to
    // 9999.
    auto last = first_free_name("a.jpg", [&](const std::string& n) { return ++asked, n != "a_9999.jpg"; });
    EXPECT_EQ(last, "a_9999.jpg");
    EXPECT_EQ(asked, 10000u);
}

TEST(ExportManifest, DocumentLayout) {
    ManifestFacts f;
    f.indexed = true;
    f.session_id = "s\"1";
    f.source_device = "\\\\.\\PhysicalDrive2";
    f.source_disk = 2;
    f.partition_start_sector = 2048;
    f.sector_size = 512;
    f.exported_at = "2025-04-03T09:05:07";
    f.selection = {ExportSelection::Kind::Cleaned, {}};
    f.skipped_by_cleanup = 3;
    // The rows end with size, ok, and a flag that marks a copy not read from the card. The first
    // file succeeded and the second failed, and the second name holds a line break to test the
    // escaping.
    f.files = {{"a.jpg", "recovered.1/a.jpg", "ab", "", 100, true, false}, {"b\n.jpg", "r/b", "", "读卡失败", 50, false, false}};
    // The destination disk was never set, so it prints as null. total_files counts both rows, but
    // total_bytes is 100 because the failed 50 bytes do not count in indexed mode. One failed file
    // is enough to make "verified" false.
    EXPECT_EQ(manifest_text(f),
              "{\n"
              "  \"tool\": \"salvor\",\n"
              "  \"session_id\": \"s\\\"1\",\n"
              "  \"source_device\": \"\\\\\\\\.\\\\PhysicalDrive2\",\n"
              "  \"source_disk\": 2,\n"
              "  \"dest_disk\": null,\n"
              "  \"mode\": \"indexed\",\n"
              "  \"partition_start_sector\": 2048, \"sector_size\": 512,\n"
              "  \"exported_at\": \"2025-04-03T09:05:07\",\n"
              "  \"selection\": \"cleaned\",\n"
              "  \"skipped_by_cleanup\": 3,\n"
              "  \"files\": [\n"
              "    {\"name\": \"a.jpg\", \"rel\": \"recovered.1/a.jpg\", \"size\": 100, \"sha256\": \"ab\", \"ok\": true, \"note\": \"\", \"read_back\": true},\n"
              "    {\"name\": \"b\\n.jpg\", \"rel\": \"r/b\", \"size\": 50, \"sha256\": \"\", \"ok\": false, \"note\": \"读卡失败\", \"read_back\": false}\n"
              "  ],\n"
              "  \"total_files\": 2,\n"
              "  \"total_bytes\": 100,\n"
              "  \"verified\": false\n"
              "}\n");

    // Copy mode: no mode line, no notes, failed files count towards the bytes.
    f.indexed = false;
    const std::string copy = manifest_text(f);
    EXPECT_EQ(copy.find("\"mode\""), std::string::npos);
    EXPECT_EQ(copy.find("\"note\""), std::string::npos);
    EXPECT_NE(copy.find("  \"total_bytes\": 150,\n"), std::string::npos);

    // "verified" stands for files read back from the card: a copy the scan left, intact as it is, is not.
    f.files = {{"a.jpg", "recovered.1/a.jpg", "ab", "", 100, true, false}};
    EXPECT_NE(manifest_text(f).find("  \"verified\": true\n"), std::string::npos);
    // This file is fine, so "ok" stays true, but its last flag marks it as a copy. That turns
    // read_back false for the row and "verified" false for the whole manifest.
    f.files.push_back({"c.jpg", "recovered.1/c.jpg", "cd", std::string(kCopyNote), 10, true, true});
    const std::string with_copy = manifest_text(f);
    EXPECT_NE(with_copy.find("\"ok\": true, \"read_back\": false}"), std::string::npos) << with_copy;
    EXPECT_NE(with_copy.find("  \"verified\": false\n"), std::string::npos) << with_copy;

    // With no rows the array must still close properly, without a stray comma, and "verified" is
    // true because no file speaks against it.
    f.files.clear();
    const std::string empty = manifest_text(f);
    EXPECT_NE(empty.find("  \"files\": [\n  ],\n  \"total_files\": 0,\n  \"total_bytes\": 0,\n  \"verified\": true\n}\n"),
              std::string::npos);
}

TEST(ExportManifest, ManifestsNeverReplaceAnything) {
    TempDir t;
    platform::Fd dir;
    // The manifest is written through this open folder handle, while the path passed beside it
    // serves for the location that is reported back.
    ASSERT_EQ(platform::open_folder(t.path().string(), dir), 0);
    ManifestFacts f;
    auto first = write_export_manifest(dir.get(), t.path(), f);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.path, t / "export-manifest.json");
    write_file(t / "export-manifest_1.json", "earlier");
    // The link's target does not exist. An ordinary create would follow the link and make the file
    // "victim" elsewhere, so the name has to count as taken.
    fs::create_symlink(t / "victim", t / "export-manifest_2.json");
    auto second = write_export_manifest(dir.get(), t.path(), f);
    EXPECT_EQ(second.path, t / "export-manifest_3.json");
    EXPECT_EQ(read_file(t / "export-manifest_1.json"), "earlier");
    EXPECT_FALSE(fs::exists(t / "victim")) << "a planted link is never written through";
    // manifest_path only proposes a name. The plain one and _1 to _3 are in use by now, the last
    // through the write just above, so _4 is next.
    EXPECT_EQ(manifest_path(t.path()), t / "export-manifest_4.json");

    // A folder that is gone: the manifest is reported as not written.
    TempDir gone;
    platform::Fd gone_fd;
    ASSERT_EQ(platform::open_folder(gone.path().string(), gone_fd), 0);
    fs::remove_all(gone.path());
    // The handle is still open, but its folder has been removed, so creating a file in it fails.
    // That has to come back as error text, since the exported files may be fine without a
    // manifest.
    auto failed = write_export_manifest(gone_fd.get(), gone.path(), f);
    EXPECT_NE(failed.error, "");
}

// A card that gives fewer bytes than its recorded files need was pulled while they were read: the words
// the page offers the plug-back dialog for, never "the file is longer than the card".
TEST(ExportWords, ACardShorterThanAtItsOpenWasPulled) {
    TempDir t;
    const fs::path image = t / "card.img";
    // An ordinary 1 MiB file plays the card. Shrinking it later is how the test pulls the card out
    // while the handle stays open.
    write_file(image, std::string(1 << 20, 'x'));
    auto card = salvor::open_device_read(image.string());
    ASSERT_TRUE(card.ok()) << card.error();
    const std::string pulled = "读不到源设备：卡在恢复的途中被拔出了。请把卡插回电脑，再点「重试」；已经恢复好的文件不会丢。";
    // Still whole: a short read is the card's fault, and a read error says what the system said.
    EXPECT_EQ(salvor::card_read_failure(*card, 1 << 20, ""), "卡没有给出这个文件的全部数据，没能恢复。请把卡重新插好，再点「重试」。");
    // The same read error leads to different words depending on the card's present size: 4096
    // bytes still fit into 1 MiB, so the card is there and the system's reason is passed on.
    EXPECT_EQ(salvor::card_read_failure(*card, 4096, "卡上第 0 字节处读不到数据：读写出错，设备可能有坏块或已松动 (os error 5)"),
              "读卡失败：卡上第 0 字节处读不到数据：读写出错，设备可能有坏块或已松动 (os error 5)");
    // Gone from under the open handle, as a reader reports no length once its card is out.
    fs::resize_file(image, 0);
    EXPECT_EQ(salvor::card_read_failure(*card, 4096, ""), pulled);
    EXPECT_EQ(salvor::card_read_failure(*card, 4096, "卡上第 0 字节处读不到数据：已经到了卡的末尾，或者卡已经被拔出"), pulled);
    // The literals above could drift from what a read really reports, so the last check feeds in
    // the text of an actual failed read on the emptied image.
    auto got = salvor::read_at(*card, 512, 0, 4096);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(salvor::card_read_failure(*card, 4096, got.error()), pulled);

    // A reader pulled out fails the read under way a moment before the system takes its disk away: told
    // the same way.
    const fs::path later = t / "later.img";
    write_file(later, std::string(1 << 20, 'x'));
    auto pulled_later = salvor::open_device_read(later.string());
    ASSERT_TRUE(pulled_later.ok()) << pulled_later.error();
    // The image keeps its full size for the first 300 ms, so the call below starts while the card
    // still looks present. A single look at the size would give the bad-block message; the answer
    // is right only if the card is watched for a while.
    std::thread away([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::resize_file(later, 0);
    });
    // This has to be an EXPECT: a failing ASSERT would return before the join, and destroying a
    // thread that is still joinable ends the whole program.
    EXPECT_EQ(salvor::card_read_failure(*pulled_later, 4096, "卡上第 0 字节处读不到数据：读写出错，设备可能有坏块或已松动 (os error 5)"),
              pulled);
    away.join();
}

// ---- Where a file system's bytes live ----

namespace {

// A small sysfs tree and mount table: sda (two partitions, sda2 under dm-0), sdb1 and sdc1 as the two
// members of md0, loop0 over a card image file, loop1 over a range of the same image, loop2 over
// loop0 itself, loop3 over an image that lives on the dm-0 file system.
struct Machine {
    TempDir t;
    platform::SystemRoots roots;
    fs::path image;

    // As in the real sysfs, "dev" holds the major:minor number. That number is what ties a line of
    // the mount table to a device name.
    void dev(const fs::path& dir, const std::string& number) {
        fs::create_directories(dir);
        write_file(dir / "dev", number + "\n");
    }
    // A partition is a folder inside its disk's folder, with a "partition" file to mark it. This
    // nesting is how sda1 leads to sda.
    void part(const std::string& disk, const std::string& name, const std::string& number) {
        dev(t / "sys/block" / disk / name, number);
        write_file(t / "sys/block" / disk / name / "partition", "1\n");
    }
    // backing_file names what the loop device reads from, which may be a plain file or another
    // device.
    void loop(const std::string& name, const std::string& number, const std::string& backing) {
        dev(t / "sys/block" / name, number);
        fs::create_directories(t / "sys/block" / name / "loop");
        write_file(t / "sys/block" / name / "loop/backing_file", backing + "\n");
    }

    Machine() {
        image = t / "card.img";
        // The image must really exist, because an existing file is known by a "file:" key and a
        // vanished one only by its path.
        write_file(image, "card");
        dev(t / "sys/block/sda", "8:0");
        part("sda", "sda1", "8:1");
        part("sda", "sda2", "8:2");
        dev(t / "sys/block/sdb", "8:16");
        part("sdb", "sdb1", "8:17");
        dev(t / "sys/block/sdc", "8:32");
        part("sdc", "sdc1", "8:33");
        dev(t / "sys/block/dm-0", "253:0");
        fs::create_directories(t / "sys/block/dm-0/slaves/sda2");
        fs::create_directories(t / "sys/block/dm-0/dm");
        write_file(t / "sys/block/dm-0/dm/name", "vg-root\n");
        dev(t / "sys/block/md0", "9:0");
        // sdc1 is created before sdb1 on purpose or not, the expected reach lists sdb1 first, so
        // the result cannot rest on the order of creation.
        fs::create_directories(t / "sys/block/md0/slaves/sdc1");
        fs::create_directories(t / "sys/block/md0/slaves/sdb1");
        loop("loop0", "7:0", image.string());
        loop("loop1", "7:1", image.string());
        loop("loop2", "7:2", "/dev/loop0");
        // The kernel adds " (deleted)" to the path once the backing file has been unlinked. It is
        // not part of the name and has to be cut off before comparing.
        loop("loop3", "7:3", "/srv/images/other.img (deleted)");
        // The third field is the device number and the fifth the mount point, where \040 is an
        // escaped space. Numbers with major 0 belong to file systems without a block device, such
        // as tmpfs. /mnt/over appears twice to test stacked mounts.
        write_file(t / "mountinfo",
                   "22 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw\n"
                   "23 22 9:0 / /srv/raid rw - ext4 /dev/md0 rw\n"
                   "24 22 7:1 / /media/p2 rw - ext4 /dev/loop1 rw\n"
                   "25 22 0:50 / /srv/raid/tmp rw - tmpfs tmpfs rw\n"
                   "26 22 7:3 / /mnt/x\\040y rw - ext4 /dev/loop3 rw\n"
                   "27 22 8:17 / /mnt/over rw - vfat /dev/sdb1 rw\n"
                   "28 22 0:51 / /mnt/over rw - tmpfs tmpfs rw\n");
        // All lookups go through these roots, so the results depend on the tree built here and not
        // on the disks of the computer running the test.
        roots.sysfs = (t / "sys").string();
        roots.dev = (t / "dev").string();
        roots.mountinfo = (t / "mountinfo").string();
    }
};

}  // namespace

TEST(StorageReach, MountsAndWhatTheyStoreOn) {
    Machine m;
    // The deepest mount wins, compared by whole path components: /srv/raidx starts with the
    // letters of /srv/raid but belongs to "/". None of these paths need exist, as a destination
    // folder may not have been made yet. An empty device means the mount has no disk behind it.
    struct Case {
        std::string path, mount, device;
    } cases[] = {
        {"/home/u/out", "/", "dm-0"},
        {"/srv/raid/photos/new", "/srv/raid", "md0"},
        {"/srv/raid/tmp/x", "/srv/raid/tmp", ""},
        {"/srv/raidx", "/", "dm-0"},
        {"/mnt/x y/a", "/mnt/x y", "loop3"},
        {"/mnt/over/a", "/mnt/over", ""},  // the later mount on one point hides the earlier
    };
    for (const auto& c : cases) {
        auto place = platform::mount_of_path(c.path, m.roots);
        ASSERT_TRUE(place) << c.path;
        EXPECT_EQ(place->mount_point, c.mount) << c.path;
        EXPECT_EQ(place->device, c.device) << c.path;
    }

    using V = std::vector<std::string>;
    // The walk goes from a device to its slaves and from a partition to its disk, finishing one
    // branch before the next: sdb1 and sdb come before sdc1 and sdc.
    EXPECT_EQ(platform::storage_reach("dm-0", true, m.roots).devices, (V{"dm-0", "sda2", "sda"}));
    EXPECT_EQ(platform::storage_reach("md0", true, m.roots).devices, (V{"md0", "sdb1", "sdb", "sdc1", "sdc"}));
    auto loop2 = platform::storage_reach("loop2", true, m.roots);
    EXPECT_EQ(loop2.devices, (V{"loop2", "loop0"}));
    auto card = platform::source_reach(m.image.string(), m.roots);
    ASSERT_EQ(card.files.size(), 1u);
    EXPECT_TRUE(card.files[0].starts_with("file:"));
    EXPECT_EQ(loop2.files, card.files) << "a loop over the card's loop device reaches the card image";
    // The backing file does not exist, so its path stands in for an identity, with the deleted
    // mark removed.
    EXPECT_EQ(platform::storage_reach("loop3", true, m.roots).files, V{"path:/srv/images/other.img"});

    // Same storage: a loop over a range of the same image, a member of an md set, a partition of the disk.
    EXPECT_TRUE(platform::reaches_overlap(platform::storage_reach("loop1", true, m.roots), card));
    // The braces hold a reach made by hand, devices first and files second. md0 itself is not sdc,
    // but it reaches it through the member sdc1.
    EXPECT_TRUE(platform::reaches_overlap(platform::storage_reach("md0", true, m.roots), {{"sdc"}, {}}));
    EXPECT_TRUE(platform::reaches_overlap(platform::storage_reach("sda1", true, m.roots), {{"sda"}, {}}));
    // Two separate disks share nothing. Together with the next check this guards against an
    // overlap test that simply says yes.
    EXPECT_FALSE(platform::reaches_overlap(platform::storage_reach("sda1", true, m.roots), {{"sdb"}, {}}));
    EXPECT_FALSE(platform::reaches_overlap(platform::storage_reach("loop3", true, m.roots), card));
}
