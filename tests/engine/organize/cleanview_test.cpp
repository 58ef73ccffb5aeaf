/*
 * Checks how recovered files are sorted into duplicates, junk, fragments and clean ones. Apart
 * from the junk rules, which are tried on bare records, each test writes files to a temp folder,
 * lists them as PreviewFile records and lets mark_duplicates_and_junk set its marks on that list.
 * Since list and disk are separate, a test can delete a listed file to see what happens when it
 * can't be read.
 */
#include "engine/organize/cleanview.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support.h"

using namespace salvor;
using testsupport::TempDir;

namespace {

// Writes each rel under the folder with the given content and returns the files as the inspection would
// list them (name, rel, ext, size).
std::vector<PreviewFile> make_files(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<PreviewFile> out;
    for (const auto& [rel, content] : files) {
        const auto path = dir.path() / rel;
        std::filesystem::create_directories(path.parent_path());
        testsupport::write_file(path, content);
        PreviewFile f;
        f.rel = rel;
        f.name = path.filename().string();
        f.ext = extension_of(rel);
        // Taken from the content, so the list still holds the size after a test deletes the file.
        f.size = content.size();
        f.status = FileStatus::complete;
        out.push_back(f);
    }
    return out;
}

// Holds marked files alone, so comparing the whole map also catches a mark on the copy that should
// stay.
std::map<std::string, std::string> duplicates(const std::vector<PreviewFile>& files) {
    std::map<std::string, std::string> d;
    for (const auto& f : files)
        if (f.duplicate_of) d[f.rel] = *f.duplicate_of;
    return d;
}

}  // namespace

TEST(CleanView, KeeperOrderPicksTheCopyThatStays) {
    // The value is the keeper's bare name: recovered.2/f12.jpg points to f12.jpg, without
    // recovered.1. In the last case the number is too large for 64 bits, yet that name still wins
    // over zz.jpg.
    const struct {
        std::vector<std::string> rels;
        std::map<std::string, std::string> expected;  // rel -> duplicate_of
    } cases[] = {
        {{"f00100.jpg", "f00050.jpg"}, {{"f00100.jpg", "f00050.jpg"}}},
        {{"IMG_1.jpg", "f9.jpg"}, {{"IMG_1.jpg", "f9.jpg"}}},
        {{"recovered.2/f12.jpg", "recovered.1/f12.jpg"}, {{"recovered.2/f12.jpg", "f12.jpg"}}},
        {{"f7.jpg", "F7.jpg"}, {{"f7.jpg", "F7.jpg"}}},
        {{"f3.jpg", "f1.jpg", "f2.jpg"}, {{"f3.jpg", "f1.jpg"}, {"f2.jpg", "f1.jpg"}}},
        {{"f99999999999999999999.jpg", "zz.jpg"}, {{"zz.jpg", "f99999999999999999999.jpg"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::pair<std::string, std::string>> spec;
        for (const auto& rel : c.rels) spec.push_back({rel, "same bytes"});
        auto files = make_files(dir, spec);
        mark_duplicates_and_junk(files, dir.path());
        EXPECT_EQ(duplicates(files), c.expected) << c.rels[0];
    }
}

TEST(CleanView, JunkRules) {
    // The rule on the name comes before the one on size: report.xml with 0 bytes gets the report's
    // reason, not the empty file's. Thumbs.db and desktop.ini count as junk only behind a prefix
    // such as f123. An archive is a fragment up to 1023 bytes; 1024 is the first size that passes.
    const struct {
        const char* name;
        uint64_t size;
        const char* reason;  // nullptr: not junk
    } cases[] = {
        {"report.xml", 0, "PhotoRec 自己写的扫描报告"},
        {"REPORT.XML", 10, "PhotoRec 自己写的扫描报告"},
        {"f1.jpg", 0, "0 字节空文件"},
        {".DS_Store", 10, "macOS 系统元数据"},
        {"f1.ds_store", 10, "macOS 系统元数据"},
        {"Thumbs.db", 10, nullptr},
        {"f123.thumbs.db", 10, "Windows 缩略图缓存"},
        {"desktop.ini", 10, nullptr},
        {"x.Desktop.ini", 10, "Windows 目录配置"},
        {"a.gz", 1023, "空压缩包碎片"},
        {"a.gz", 1024, nullptr},
        {"f1.apple", 10, "macOS 资源分支（AppleDouble）"},
        {"f1.ifo", 10, "DVD 菜单残留"},
        {"f1.jpg", 10, nullptr},
    };
    for (const auto& c : cases) {
        PreviewFile f;
        f.name = c.name;
        f.rel = c.name;
        f.ext = extension_of(c.name);
        f.size = c.size;
        auto r = junk_reason_for(f);
        if (c.reason)
            EXPECT_EQ(r, std::optional<std::string_view>(c.reason)) << c.name;
        else
            EXPECT_FALSE(r) << c.name << " " << *r;
    }
}

TEST(CleanView, MarksAndCountsExcludeEachOther) {
    TempDir dir;
    auto files = make_files(dir, {{"a/.DS_Store", "meta"},
                                  {"b/.DS_Store", "meta"},
                                  {"f1.jpg", ""},
                                  {"f2.jpg", ""},
                                  {"f3.mpg", "fragment"},
                                  {"f4.jpg", "photo"}});
    files[4].status = FileStatus::fragment;
    mark_duplicates_and_junk(files, dir.path());
    // The kept .DS_Store is junk; its copy is only a duplicate. Empty files are junk, never duplicates.
    EXPECT_TRUE(files[0].junk);
    EXPECT_FALSE(files[0].duplicate_of);
    EXPECT_EQ(files[1].duplicate_of, std::optional<std::string>(".DS_Store"));
    EXPECT_FALSE(files[1].junk);
    EXPECT_EQ(files[2].junk_reason, "0 字节空文件");
    EXPECT_FALSE(files[2].duplicate_of || files[3].duplicate_of);
    // Each of the six files lands in one count: one duplicate, three junk (the kept .DS_Store and
    // both empty files), one fragment and one clean.
    const CleanCounts c = count_clean_view(files);
    EXPECT_EQ(c.duplicate, 1u);
    EXPECT_EQ(c.junk, 3u);
    EXPECT_EQ(c.fragment, 1u);
    EXPECT_EQ(c.clean, 1u);
    EXPECT_TRUE(in_clean_view(files[5]));
    EXPECT_FALSE(in_clean_view(files[4]));
}

TEST(CleanView, UnreadableFileStaysOutOfTheSearch) {
    TempDir dir;
    auto files = make_files(dir, {{"f1.jpg", "12345"}, {"f2.jpg", "12345"}});
    // The list still gives both files five bytes, so size alone can't tell them apart and the
    // missing one has to be opened.
    std::filesystem::remove(dir / "f2.jpg");
    testing::internal::CaptureStdout();
    mark_duplicates_and_junk(files, dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "  注意: 有 1 个文件读不出来，未参与去重（已按原样保留）\n");
    EXPECT_FALSE(files[0].duplicate_of || files[1].duplicate_of);
}

TEST(CleanView, TheDigestOfTheFormatCheckIsUsedWithoutReadingAgain) {
    TempDir dir;
    // Two files of one size with different bytes: the digests the check recorded decide, so they are
    // taken as copies and neither file is read again (the second is even gone).
    auto files = make_files(dir, {{"f1.jpg", "12345"}, {"f2.jpg", "54321"}, {"f3.jpg", "abcde"}});
    salvor::Sha256 hash;
    hash.update(std::string_view("12345"));
    const salvor::Digest same = hash.finish();
    files[0].digest = same;
    // f3.jpg gets no digest. It has the same size as the other two but its own bytes, so it must
    // stay unmarked.
    files[1].digest = same;
    std::filesystem::remove(dir / "f2.jpg");
    mark_duplicates_and_junk(files, dir.path());
    EXPECT_EQ(files[1].duplicate_of, std::optional<std::string>("f1.jpg"));
    EXPECT_FALSE(files[0].duplicate_of || files[2].duplicate_of);
}
