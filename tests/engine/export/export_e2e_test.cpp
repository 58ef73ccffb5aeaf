// `salvor export` end to end: a card image with an MBR (partition 1 FAT32 holding deleted JPEG, PNG, MP4
// and ZIP files, partition 2 ext4), scanned by the real PhotoRec and organized by `salvor preview`, then
// exported from the card by index, from carved copies, and refused where it must be. The tests that need
// the card as a block device, or mounted file systems, use loop devices and skip without them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <regex>

#include "base/utf8.h"
#include "engine/base/console.h"
#include "engine/card/index.h"
#include "engine/card/scannedcard.h"
#include "engine/card/session.h"
#include "engine/card/sha256.h"
#include "engine/destination/exportlines.h"
#include "platform/disks.h"
#include "tests/support.h"

using testsupport::read_file;
using testsupport::RunResult;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::why_no_tool;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kP2Start = 83968;  // sector of partition 2

std::string why_no_tools() {
    return testsupport::why_no_tools(
        {"photorec", "mkfs.vfat", "mkfs.ext4", "mcopy", "mdel", "sfdisk", "convert", "ffmpeg", "zip"});
}

// The deleted originals, by extension.
const std::map<std::string, std::string> kSamples = {{"jpg", "a.jpg"}, {"png", "b.png"}, {"mp4", "c.mp4"}, {"zip", "d.zip"}};

std::string ext_of(const std::string& name) { return name.substr(name.rfind('.') + 1); }

std::string sha_of(const fs::path& p) { return salvor::sha256_hex(read_file(p)); }

void make_card(const fs::path& dir) {
    testsupport::make_sample_media(dir);
    sh(fmt::format("cd '{}' && truncate -s 64M card.img && "
                   "printf 'start=2048, size=81920, type=c\\nstart={}, type=83\\n' | sfdisk -q card.img && "
                   "mkfs.vfat -F 32 --offset 2048 card.img 40960 >/dev/null 2>&1 && "
                   "mkfs.ext4 -q -E offset={} card.img 23M",
                   dir.string(), kP2Start, kP2Start * 512));
    for (const char* f : {"a.jpg", "b.png", "c.mp4", "d.zip"})
        sh(fmt::format("cd '{}' && mcopy -i card.img@@1M {} ::{} && mdel -i card.img@@1M ::{}", dir.string(), f, f, f));
}

fs::path scan(const std::string& device, const fs::path& root) { return testsupport::scan_session(device, root); }

fs::path scan_and_organize(const std::string& device, const fs::path& root) {
    fs::path session = scan(device, root);
    RunResult r = testsupport::salvor({"preview", "--dir", session.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return session;
}

fs::path copy_session(const fs::path& session, const fs::path& to) {
    const fs::path out = to / session.filename();
    fs::create_directories(to);
    fs::copy(session, out, fs::copy_options::recursive);
    return out;
}

void replace_in_file(const fs::path& p, const std::string& from, const std::string& to) {
    std::string text = read_file(p);
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    write_file(p, text);
}

// Replaces `from` by `to` in the index.json line of the entry `rel` only.
void edit_entry(const fs::path& session, const std::string& rel, const std::string& from, const std::string& to) {
    const fs::path p = session / "index.json";
    std::string text = read_file(p);
    const size_t line = text.find("{\"rel\": \"" + rel + "\"");
    ASSERT_NE(line, std::string::npos) << rel;
    const size_t end = text.find('\n', line);
    const size_t at = text.find(from, line);
    ASSERT_LT(at, end) << from;
    text.replace(at, from.size(), to);
    write_file(p, text);
}

// The entries of index.json that the export takes, by extension.
std::map<std::string, salvor::IndexEntry> entries_by_ext(const fs::path& session) {
    auto idx = salvor::read_index_json(session);
    EXPECT_TRUE(idx.ok()) << idx.error();
    std::map<std::string, salvor::IndexEntry> out;
    if (idx.ok())
        for (const auto& e : idx->entries)
            if (salvor::indexed(e)) out[ext_of(e.name)] = e;
    return out;
}

RunResult export_files(const fs::path& session, const std::string& files, const fs::path& dest, bool dry = false) {
    std::vector<std::string> args = {"export", "--session", session.string(), "--files", files, "--dest", dest.string()};
    if (dry) args.push_back("--dry-run");
    return testsupport::salvor(args);
}

std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl - at);
        if (line.starts_with(prefix)) lines.push_back(line);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

// `root` and everything under it whose permission bits are not `folder` (for a folder) or `file` (for
// anything else), each as "<path> <mode in octal>": what was made there against the umask given.
std::vector<std::string> modes_unlike(const fs::path& root, unsigned file, unsigned folder) {
    std::vector<std::string> found;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return found.push_back(p.string() + " gone");
        const unsigned mode = st.st_mode & 07777;
        if (mode != (S_ISDIR(st.st_mode) ? folder : file)) found.push_back(fmt::format("{} {:04o}", p.string(), mode));
    };
    check(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
    return found;
}

// Bytes [first, end) of the card, whole sectors.
struct CardBytes {
    uint64_t first = 0, end = 0;
};

// The longest run of whole sectors inside the found file `e`, past its head, that no place of the
// session's card sample covers: a card changed there still passes for the scanned one, and only the
// file's own digest can tell. Nothing when the file holds no such run.
std::optional<CardBytes> unsampled_bytes_of(const fs::path& session, const salvor::IndexEntry& e) {
    const auto recorded = salvor::read_session_json(session);
    const auto idx = salvor::read_index_json(session);
    if (!recorded.ok() || !idx.ok()) return std::nullopt;
    const auto sample = salvor::parse_card_sample(recorded->card_sample);
    if (!sample) return std::nullopt;
    const uint64_t sector = idx->sector_size;
    const uint64_t start = (idx->partition_start_sector + e.sector) * sector;
    const uint64_t end = (start + e.len) / sector * sector;
    // Where each place begins; each covers `length` bytes from there. The file's head is one.
    auto places = salvor::sample_places(*sample, recorded->device_bytes).value_or(std::vector<uint64_t>{});
    places.push_back(start);
    places.push_back(end);  // closes the last run
    std::sort(places.begin(), places.end());
    CardBytes best;
    uint64_t free_from = start;
    for (uint64_t at : places) {
        const uint64_t first = (free_from + sector - 1) / sector * sector;
        const uint64_t upto = std::min(at, end) / sector * sector;
        if (upto > first && upto - first > best.end - best.first) best = {first, upto};
        if (at >= end) break;
        free_from = std::max(free_from, at + 4096);
    }
    if (best.end == best.first) return std::nullopt;
    return best;
}

// Every ✓ row's file is in `dest` with the digest of its deleted original.
void expect_originals(const fs::path& dir, const fs::path& dest, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        ASSERT_TRUE(fs::exists(dest / n)) << n;
        EXPECT_EQ(sha_of(dest / n), sha_of(dir / kSamples.at(ext_of(n)))) << n;
    }
}

class ExportE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!why_no_tools().empty()) return;
        dir_ = new TempDir;
        make_card(dir());
        indexed_ = scan_and_organize(card().string(), dir() / "sessions-indexed");
        // A session from before the organize step: no organize_flow mark, carved files only.
        carved_ = scan(card().string(), dir() / "sessions-carved");
        replace_in_file(carved_ / "session.json", "  \"organize_flow\": 1,\n", "");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { SKIP_UNLESS(why_no_tools()); }

    static const fs::path& dir() { return dir_->path(); }
    static fs::path card() { return dir() / "card.img"; }

    // A copy of the indexed session whose records name `changed`, a copy of the card the test may alter.
    static fs::path indexed_on_card_copy(const fs::path& changed, const fs::path& sessions) {
        fs::copy_file(card(), changed);
        const fs::path session = copy_session(indexed_, sessions);
        replace_in_file(session / "index.json", "\"device\": \"" + card().string(), "\"device\": \"" + changed.string());
        replace_in_file(session / "session.json", card().string(), changed.string());
        return session;
    }

    static TempDir* dir_;
    static fs::path indexed_, carved_;
};
TempDir* ExportE2E::dir_ = nullptr;
fs::path ExportE2E::indexed_, ExportE2E::carved_;

}  // namespace

TEST_F(ExportE2E, DryRunThenExportEveryFileFromTheCard) {
    TempDir t;
    const fs::path dest = t / "恢复/本次";
    const auto entries = entries_by_ext(indexed_);
    ASSERT_EQ(entries.size(), 4u);
    uint64_t bytes = 0;
    for (const auto& [ext, e] : entries) bytes += e.len;

    RunResult dry = export_files(indexed_, "all", dest, true);
    EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
    EXPECT_TRUE(std::regex_match(dry.out, std::regex(fmt::format(
        "\\{{\"ok\": true, \"files\": 4, \"bytes\": {}, \"skipped\": 0, \"dest_dir\": \"{}\", \"dest_disk\": (null|[0-9]+), "
        "\"source_disk\": null, \"card_ok\": true\\}}\n", bytes, dest.string())))) << dry.out;
    EXPECT_EQ(dry.err, "");
    EXPECT_FALSE(fs::exists(t / "恢复")) << "the dry run creates nothing";

    RunResult r = export_files(indexed_, "all", dest);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(fmt::format("=== salvor export ===\n会话    : {}\n目标    : {}\n\n总数    : 4 个文件，合计 {}\n\n",
                                              indexed_.string(), dest.string(), salvor::human_size(bytes))))
        << r.out;
    // One start, at least one byte frame ending at the size, and one ✓ row per file, in index order.
    const auto starts = lines_starting(r.out, "▶ ");
    const auto rows = lines_starting(r.out, "  ✓ ");
    ASSERT_EQ(starts.size(), 4u);
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> names;
    for (const auto& ext : {"jpg", "png", "mp4", "zip"}) {
        const auto& e = entries.at(ext);
        names.push_back(e.name);
        EXPECT_NE(r.out.find(fmt::format("▶ {}  {}  {}\n↻ ", e.name, e.len, e.rel)), std::string::npos) << e.name;
        EXPECT_NE(r.out.find(fmt::format("↻ {} {} {}\n  ✓ {}", e.len, e.len, e.name, lumivor::pad_chars(e.name, 28))),
                  std::string::npos)
            << e.name;
        EXPECT_NE(r.out.find(e.sha256.substr(0, 16) + "\n"), std::string::npos);
    }
    EXPECT_EQ(starts[0].substr(4, names[0].size()), names[0]);
    EXPECT_NE(r.out.find(fmt::format("\n\n源设备  : {}（物理磁盘 None）\n目标盘  : {}（物理磁盘 ", card().string(), dest.string())),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(fmt::format("\n\n合计 4 个文件，{}；校验一致 4/4\n\n清单: {}\n结果: 导出成功，所有文件哈希与 session 产物一致 ✓\n",
                                     salvor::human_size(bytes), (dest / "export-manifest.json").string())),
              std::string::npos)
        << r.out;
    expect_originals(dir(), dest, names);

    const std::string manifest = read_file(dest / "export-manifest.json");
    EXPECT_EQ(nlohmann::json::parse(manifest)["mode"], "indexed");
    EXPECT_EQ(nlohmann::json::parse(manifest)["selection"], "all");
    EXPECT_EQ(nlohmann::json::parse(manifest)["total_files"], 4u);
    EXPECT_EQ(nlohmann::json::parse(manifest)["total_bytes"], bytes);
    EXPECT_EQ(nlohmann::json::parse(manifest)["verified"], true);
    for (const auto& f : nlohmann::json::parse(manifest)["files"]) EXPECT_EQ(f["read_back"], true) << f;
    EXPECT_EQ(nlohmann::json::parse(manifest)["partition_start_sector"], 2048u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 5);
}

TEST_F(ExportE2E, SelectionsAndASecondExportIntoTheSameFolder) {
    TempDir t;
    const auto entries = entries_by_ext(indexed_);
    ASSERT_EQ(entries.size(), 4u);
    const auto& jpg = entries.at("jpg");
    const auto& png = entries.at("png");
    const auto& zip = entries.at("zip");

    // The clean view: PhotoRec's report.xml is not in it.
    RunResult cleaned = export_files(indexed_, "Cleaned", t / "cleaned");
    ASSERT_EQ(cleaned.exit_code, 0) << cleaned.out << cleaned.err;
    EXPECT_NE(cleaned.out.find("清理视图 : 跳过 1 个（重复/无效碎片/垃圾），只导出剩下的\n"), std::string::npos);
    EXPECT_EQ(lines_starting(cleaned.out, "  ✓ ").size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(read_file(t / "cleaned/export-manifest.json"))["selection"], "cleaned");

    // Names by rel and by file name: read from the card in sector order, recorded in the order asked.
    ASSERT_LT(jpg.sector, png.sector);
    const fs::path dest = t / "out";
    RunResult list = export_files(indexed_, fmt::format(" {} ; {} ", png.rel, jpg.name), dest);
    ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
    const auto rows = lines_starting(list.out, "  ✓ ");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].starts_with("  ✓ " + jpg.name));
    EXPECT_TRUE(rows[1].starts_with("  ✓ " + png.name));
    const std::string listed = read_file(dest / "export-manifest.json");
    EXPECT_LT(listed.find("\"name\": \"" + png.name), listed.find("\"name\": \"" + jpg.name));
    expect_originals(dir(), dest, {png.name, jpg.name});
    struct stat first_png {};
    ASSERT_EQ(stat((dest / png.name).c_str(), &first_png), 0);
    const std::string first_manifest = read_file(dest / "export-manifest.json");

    // A list file into the same folder: taken names get "_1", nothing of the first export is touched.
    write_file(t / "list.txt", fmt::format("# 要恢复的文件\r\n\r\n  {}  \r\n{}\n", png.name, zip.rel));
    RunResult again = export_files(indexed_, "@" + (t / "list.txt").string(), dest);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    const std::string png_1 = png.name.substr(0, png.name.size() - 4) + "_1.png";
    EXPECT_NE(again.out.find(fmt::format("▶ {}  {}  {}\n", png_1, png.len, png.rel)), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("  ✓ " + zip.name + " "), std::string::npos);
    EXPECT_NE(again.out.find("清单: " + (dest / "export-manifest_1.json").string() + "\n"), std::string::npos);
    expect_originals(dir(), dest, {png_1, zip.name});
    struct stat after {};
    ASSERT_EQ(stat((dest / png.name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, first_png.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, first_png.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(dest / "export-manifest.json"), first_manifest);
    EXPECT_EQ(nlohmann::json::parse(read_file(dest / "export-manifest_1.json"))["selection"], "names");
}

TEST_F(ExportE2E, RefusedCommandLinesSelectionsAndDestinations) {
    TempDir t;
    write_file(t / "file", "x");

    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string out, err;
    } usage[] = {
        {{"export"}, 2, "", "用法: salvor export --session <session目录> --files <all|清单> --dest <目标目录> [--dry-run]\n"},
        {{"export", "--session", indexed_.string(), "--files", "all", "--dest"}, 2, "",
         "用法: salvor export --session <session目录> --files <all|清单> --dest <目标目录> [--dry-run]\n"},
        {{"export", "--session", indexed_.string(), "--files", "all", "--dest", t.path().string(), "--bogus"}, 2, "",
         "未知参数: --bogus\n"},
        {{"export", "--session", indexed_.string(), "--files", " ,; ", "--dest", t.path().string(), "--dry-run"}, 2, "",
         "--files 为空。用 all 表示全部，或用逗号分隔文件名，或 @清单文件\n"},
        {{"export", "--dry-run", "--session", indexed_.string(), "--files", "nope.jpg,also.png", "--dest", t.path().string()},
         1, "{\"ok\": false, \"kind\": \"other\", \"code\": 1, \"error\": \"这些文件在会话里不存在：nope.jpg, also.png\"}\n", ""},
        {{"export", "--session", indexed_.string(), "--files", "nope.jpg,..\\x.jpg", "--dest", (t / "o").string()}, 1,
         // A refusal before the first file: its verdict line, so that its class reaches the window.
         fmt::format("=== salvor export ===\n会话    : {}\n目标    : {}\n\n"
                     "{{\"ok\": false, \"kind\": \"other\", \"code\": 1, \"error\": \"文件名不合法：..\\\\x.jpg\"}}\n",
                     indexed_.string(), (t / "o").string()),
         "✗ 文件名不合法：..\\x.jpg\n"},
        {{"export", "--session", indexed_.string(), "--files", "all", "--dest", (t / "file").string(), "--dry-run"}, 1,
         fmt::format("{{\"ok\": false, \"kind\": \"other\", \"code\": 1, \"error\": \"目标必须是目录，而不是文件：{}\"}}\n",
                     (t / "file").string()),
         ""},
    };
    for (const auto& c : usage) {
        RunResult r = testsupport::salvor(c.args);
        EXPECT_EQ(r.exit_code, c.exit) << c.args.back() << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    EXPECT_FALSE(fs::exists(t / "o"));

    // A session whose organize step has not finished is held back.
    const fs::path pending = copy_session(carved_, t / "pending");
    replace_in_file(pending / "session.json", "{\n", "{\n  \"organize_flow\": 1,\n");
    RunResult gate = export_files(pending, "all", t / "o", true);
    EXPECT_EQ(gate.exit_code, 1);
    EXPECT_EQ(gate.out,
              "{\"ok\": false, \"kind\": \"other\", \"code\": 1, \"error\": \"扫描结果尚未整理完成，暂时不能恢复。请先点「重试」完成整理。\"}\n");
}

TEST_F(ExportE2E, ChangedCardBytesFailOnlyTheirFile) {
    TempDir t;
    const fs::path changed = t / "card.img";
    const fs::path session = indexed_on_card_copy(changed, t / "sessions");
    const auto entries = entries_by_ext(session);
    const auto& png = entries.at("png");
    const auto& jpg = entries.at("jpg");
    const auto& mp4 = entries.at("mp4");
    // The PNG's sectors overwritten after organizing, where the card still passes for the scanned one; the
    // JPEG marked as proven at organize time, so its note blames the card; the MP4 without any recorded
    // digest.
    const auto png_at = unsampled_bytes_of(session, png);
    const auto jpg_at = unsampled_bytes_of(session, jpg);
    ASSERT_TRUE(png_at && jpg_at) << "a file with no sector outside the card's sample";
    sh(fmt::format("dd if=/dev/zero of='{}' bs=512 seek={} count={} conv=notrunc status=none", changed.string(),
                   png_at->first / 512, std::min<uint64_t>(8, (png_at->end - png_at->first) / 512)));
    sh(fmt::format("dd if=/dev/urandom of='{}' bs=512 seek={} count=1 conv=notrunc status=none", changed.string(),
                   jpg_at->first / 512));
    edit_entry(session, mp4.rel, "\"sha256\": \"" + mp4.sha256 + "\"", "\"sha256\": \"\"");
    edit_entry(session, mp4.rel, "\"verified\": false", "\"verified\": true");
    edit_entry(session, jpg.rel, "\"verified\": false", "\"verified\": true");

    const fs::path dest = t / "out";
    RunResult r = export_files(session, "all", dest);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string png_now = salvor::sha256_hex(read_file(changed).substr((2048 + png.sector) * 512, png.len));
    const std::string jpg_now = salvor::sha256_hex(read_file(changed).substr((2048 + jpg.sector) * 512, jpg.len));
    // A failed row shows not a digit of the digest of what was read.
    EXPECT_NE(r.out.find(fmt::format("  ✗ {} {:>10}    导出内容与扫描时记录的校验值不一致，没法确定是哪一段的问题。为了不留一份内容不确定的文件，这一份没有写出。\n",
                                     lumivor::pad_chars(png.name, 28), salvor::human_size(png.len))),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("这次读到的和扫描时不一样。这张卡在这之后被写过、或者中途拔插换过卡，这个文件没法还原。插回扫描时那张卡再试一次。\n"),
              std::string::npos)
        << r.out;
    for (const std::string& now : {png_now, jpg_now}) EXPECT_EQ(r.out.find(now.substr(0, 8)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  ✗ " + mp4.name), std::string::npos) << "a file without a recorded digest is never ✓";
    EXPECT_NE(r.out.find("  ✓ " + entries.at("zip").name), std::string::npos);
    EXPECT_NE(r.out.find("校验一致 1/4\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("结果: 有文件校验失败 ✗（见上面 ✗ 行）\n"));
    EXPECT_FALSE(fs::exists(dest / png.name));
    EXPECT_FALSE(fs::exists(dest / jpg.name));
    EXPECT_FALSE(fs::exists(dest / mp4.name));
    expect_originals(dir(), dest, {entries.at("zip").name});
    const std::string manifest = read_file(dest / "export-manifest.json");
    EXPECT_EQ(nlohmann::json::parse(manifest)["verified"], false);
    EXPECT_EQ(nlohmann::json::parse(manifest)["total_bytes"], entries.at("zip").len);
}

TEST_F(ExportE2E, IndexNamesStayInsideTheDestinationAndOnOneLine) {
    TempDir t;
    const fs::path session = copy_session(indexed_, t / "sessions");
    const auto entries = entries_by_ext(session);
    edit_entry(session, entries.at("zip").rel, "\"name\": \"" + entries.at("zip").name + "\"",
               "\"name\": \"../../escaped.zip\"");
    edit_entry(session, entries.at("jpg").rel, "\"name\": \"" + entries.at("jpg").name + "\"",
               "\"name\": \"photo\\n▶ forged  1  x.jpg\"");
    const fs::path dest = t / "a/b/out";
    RunResult r = export_files(session, "all", dest);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(t / "a/escaped.zip"));
    EXPECT_FALSE(fs::exists(t / "escaped.zip"));
    EXPECT_EQ(lines_starting(r.out, "▶ ").size(), 3u) << "the climbing entry is not exported at all: " << r.out;
    EXPECT_TRUE(lines_starting(r.out, "▶ forged").empty());
    expect_originals(dir(), dest, {"photo_▶ forged  1  x.jpg"});
    EXPECT_NE(read_file(dest / "export-manifest.json").find("\"name\": \"photo_▶ forged  1  x.jpg\""), std::string::npos);
}

TEST_F(ExportE2E, AnotherOrMissingCardIsRefusedBeforeWriting) {
    TempDir t;
    const fs::path other = t / "other.img";
    sh(fmt::format("truncate -s 32M '{}' && echo 'start=2048, type=c' | sfdisk -q '{}'", other.string(), other.string()));
    const fs::path session = copy_session(indexed_, t / "sessions");
    replace_in_file(session / "index.json", "\"device\": \"" + card().string(), "\"device\": \"" + other.string());
    replace_in_file(session / "session.json", card().string(), other.string());

    RunResult dry = export_files(session, "all", t / "out", true);
    EXPECT_EQ(dry.exit_code, 3);
    EXPECT_TRUE(dry.out.starts_with("{\"ok\": false, \"kind\": \"card\", \"code\": 3, \"error\": \"现在插着的不是原来那张卡\\n\\n这次恢复是在 "))
        << dry.out;
    EXPECT_NE(dry.out.find("（64.0 MB）上做的，现在这块是 "), std::string::npos);
    RunResult real = export_files(session, "all", t / "out");
    EXPECT_EQ(real.exit_code, 3);
    EXPECT_TRUE(real.err.starts_with("✗ 现在插着的不是原来那张卡\n")) << real.err;
    EXPECT_EQ(lines_starting(real.out, "总数").size(), 0u);

    fs::remove(other);
    RunResult gone = export_files(session, "all", t / "out", true);
    EXPECT_EQ(gone.exit_code, 3);
    EXPECT_TRUE(gone.out.starts_with("{\"ok\": false, \"kind\": \"card\", \"code\": 3, \"error\": \"读不到源设备（卡插着吗？）：" +
                                     other.string() + "\\n"))
        << gone.out;
    EXPECT_TRUE(gone.out.ends_with("\\n\\n恢复要回卡上按地址重新读一遍，所以卡必须插着。\"}\n"));
    RunResult gone_real = export_files(session, "all", t / "out");
    EXPECT_EQ(gone_real.exit_code, 1);
    EXPECT_TRUE(gone_real.err.starts_with("✗ 读不到源设备（卡插着吗？）：" + other.string() + "\n")) << gone_real.err;
    EXPECT_FALSE(fs::exists(t / "out"));
}

// A session without an index has only the copies the scan left: each is copied and read back whole, and
// each says that it is such a copy, since nothing was read back from the card.
TEST_F(ExportE2E, CopyModeReadsBackEveryCopy) {
    TempDir t;
    RunResult dry = export_files(carved_, "all", t / "out", true);
    EXPECT_EQ(dry.exit_code, 0) << dry.out;
    EXPECT_NE(dry.out.find("\"files\": 4, "), std::string::npos) << "PhotoRec's report.xml is no product: " << dry.out;
    EXPECT_TRUE(dry.out.ends_with("\"card_ok\": false}\n"));

    RunResult r = export_files(carved_, "all", t / "out");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> names;
    for (const auto& row : lines_starting(r.out, "  ✓ ")) {
        names.push_back(row.substr(6, row.find(' ', 6) - 6));
        EXPECT_TRUE(row.ends_with(std::string(salvor::kCopyNote) + std::string(salvor::kCarvedCopyWhy))) << row;
    }
    ASSERT_EQ(names.size(), 4u);
    expect_originals(dir(), t / "out", names);
    EXPECT_NE(r.out.find("；校验一致 0/4；另有 4 个是扫描时留下的副本，没能从卡上重新读回核对\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("结果: 文件都已导出，其中 4 个是扫描时留下的副本，没能从卡上重新读回核对 ⚠\n")) << r.out;
    const std::string manifest = read_file(t / "out/export-manifest.json");
    EXPECT_EQ(manifest.find("\"mode\""), std::string::npos);
    const auto m = nlohmann::json::parse(manifest);
    EXPECT_EQ(m["verified"], false) << "nothing was read back from the card";
    for (const auto& f : m["files"]) EXPECT_EQ(f["read_back"], false) << f;

    // Her session.json without its organize mark, and a found file replaced by random bytes: exported as
    // the copy it is, never as checked.
    const fs::path replaced = copy_session(carved_, t / "replaced");
    const std::string first = lines_starting(r.out, "▶ ")[0];
    const std::string rel = first.substr(first.rfind("  ") + 2);
    write_file(replaced / rel, testsupport::random_bytes(5000, 11));
    RunResult random = export_files(replaced, rel, t / "out-random");
    ASSERT_EQ(random.exit_code, 0) << random.out << random.err;
    EXPECT_EQ(random.out.find("校验一致 1/1"), std::string::npos) << random.out;
    EXPECT_EQ(random.out.find("✓ 导出成功"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(read_file(t / "out-random/export-manifest.json"))["verified"], false);

    // Copy mode names files by their full rel; the clean view needs the preview report.
    RunResult by_name = export_files(carved_, names[0], t / "out2");
    EXPECT_EQ(by_name.exit_code, 1);
    EXPECT_EQ(by_name.err, "✗ 这些文件在 session 里不存在：" + names[0] + "\n");
    RunResult cleaned = export_files(carved_, "cleaned", t / "out2");
    EXPECT_EQ(cleaned.exit_code, 1);
    EXPECT_TRUE(cleaned.err.starts_with("✗ 读不到预览报告 ")) << cleaned.err;

    // A product replaced by a link to a file outside the session is no product.
    const fs::path session = copy_session(carved_, t / "sessions");
    auto products = lines_starting(r.out, "▶ ");
    const std::string rel0 = products[0].substr(products[0].rfind("  ") + 2);
    const std::string rel1 = products[1].substr(products[1].rfind("  ") + 2);
    fs::remove(session / rel1);
    write_file(t / "secret.jpg", "not a card file");
    fs::create_symlink(t / "secret.jpg", session / rel1);
    RunResult linked = export_files(session, rel0 + "," + rel1, t / "out3");
    EXPECT_EQ(linked.exit_code, 1) << linked.out;
    EXPECT_EQ(linked.err, "✗ 这些文件在 session 里不存在：" + rel1 + "\n") << "a link is no product";
}

TEST_F(ExportE2E, AnEndedExportLeavesNoUnverifiedFileUnderItsOwnName) {
    TempDir t;
    const fs::path dest = t / "out";
    fs::create_directories(dest);
    // Left by an export that was killed; a link of that form is not the export's and stays.
    write_file(dest / ".lumivor-part-f0000100.jpg", "half a photo");
    write_file(t / "elsewhere", "not the export's");
    fs::create_symlink(t / "elsewhere", dest / ".lumivor-part-link");

    std::set<std::string> carved;
    for (const auto& d : fs::directory_iterator(carved_))
        if (d.path().filename().string().starts_with("recovered"))
            for (const auto& f : fs::directory_iterator(d.path())) carved.insert(salvor::sha256_hex(read_file(f.path())));
    // Killed at different moments, an export leaves under a file's own name only verified copies.
    for (int delay_ms : {0, 20, 60, 150}) {
        testsupport::Background bg({"export", "--session", carved_.string(), "--files", "all", "--dest", dest.string()},
                                   t.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(bg.pid(), SIGKILL);
        bg.wait();
        for (const auto& f : fs::directory_iterator(dest)) {
            const std::string name = f.path().filename().string();
            // A run that ends before its kill writes its manifest, and the next one names its own apart.
            if (name.starts_with(".lumivor-part-") || (name.starts_with("export-manifest") && name.ends_with(".json")))
                continue;
            EXPECT_EQ(carved.count(salvor::sha256_hex(read_file(f.path()))), 1u) << name << " after " << delay_ms << " ms";
        }
    }

    RunResult r = export_files(carved_, "all", dest);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> left;
    for (const auto& f : fs::directory_iterator(dest))
        if (f.path().filename().string().starts_with(".lumivor-part-")) left.push_back(f.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".lumivor-part-link"});
    EXPECT_EQ(read_file(t / "elsewhere"), "not the export's");
}

namespace {

// A copy-mode session of 300 small files: 200 in recovered.1 and 100 in recovered.2 that repeat the
// first names. Files are flushed and read back 256 at a time.
fs::path many_small_files(const fs::path& carved, const fs::path& sessions, std::map<std::string, std::string>& content) {
    const fs::path session = sessions / "many";
    fs::create_directories(session / "recovered.1");
    fs::create_directories(session / "recovered.2");
    fs::copy_file(carved / "session.json", session / "session.json");
    for (int i = 0; i < 300; ++i) {
        const std::string rel = fmt::format("recovered.{}/p{:03}.txt", i < 200 ? 1 : 2, i < 200 ? i : i - 200);
        content[rel] = std::string(1000 + i, static_cast<char>('a' + i % 26)) + std::to_string(i);
        write_file(session / rel, content[rel]);
    }
    return session;
}

}  // namespace

TEST_F(ExportE2E, FilesFlushedInBatchesAreReportedOnlyOnceReadBack) {
    TempDir t;
    std::map<std::string, std::string> content;
    const fs::path session = many_small_files(carved_, t / "sessions", content);

    RunResult r = export_files(session, "all", t / "out");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Each file's lines stay together: its start, its byte frames, then its own row, in rel order.
    std::vector<std::string> rels, names;
    std::string started;
    for (const auto& line : lines_starting(r.out, "")) {
        if (line.starts_with("▶ ")) {
            EXPECT_EQ(started, "") << "a file started before the last one's row";
            started = line.substr(4, line.find("  ") - 4);
            rels.push_back(line.substr(line.rfind("  ") + 2));
        } else if (line.starts_with("↻ ")) {
            EXPECT_TRUE(line.ends_with(" " + started)) << line;
        } else if (line.starts_with("  ✓ ") || line.starts_with("  ✗ ")) {
            EXPECT_TRUE(line.starts_with("  ✓ " + lumivor::pad_chars(started, 28))) << line;
            names.push_back(started);
            started.clear();
        }
    }
    ASSERT_EQ(names.size(), 300u);
    std::vector<std::string> expected_rels;
    for (const auto& [rel, text] : content) expected_rels.push_back(rel);
    EXPECT_EQ(rels, expected_rels);
    // Repeated names in one batch each get a name of their own, as they would one after another.
    EXPECT_EQ(names[0], "p000.txt");
    EXPECT_EQ(names[200], "p000_1.txt");
    EXPECT_EQ(names[299], "p099_1.txt");
    for (size_t i = 0; i < 300; ++i) EXPECT_EQ(read_file(t / "out" / names[i]), content.at(rels[i])) << names[i];
    EXPECT_EQ(nlohmann::json::parse(read_file(t / "out/export-manifest.json"))["total_files"], 300u);

    // The engine dies between writing and flushing the second batch: the 256 files reported are there
    // under their names, nothing of the rest is, and the next export clears what was left unverified.
    RunResult crash = testsupport::salvor(
        {"export", "--session", session.string(), "--files", "all", "--dest", (t / "crash").string()},
        {"LUMIVOR_FAULT=export-mid-batch"});
    EXPECT_EQ(crash.exit_code, 9) << crash.err;
    const auto done = lines_starting(crash.out, "  ✓ ");
    ASSERT_EQ(done.size(), 256u) << crash.out;
    EXPECT_EQ(lines_starting(crash.out, "▶ ").size(), 257u) << "only the batch's first file has shown its start";
    size_t named = 0;
    for (const auto& f : fs::directory_iterator(t / "crash")) {
        const std::string name = f.path().filename().string();
        if (name.starts_with(".lumivor-part-")) continue;
        ++named;
        const auto at = std::find(names.begin(), names.end(), name);
        ASSERT_NE(at, names.end()) << name;
        EXPECT_LT(at - names.begin(), 256) << name << " was never reported";
        EXPECT_EQ(read_file(f.path()), content.at(rels[at - names.begin()])) << name;
    }
    EXPECT_EQ(named, 256u);
    // The disk takes the files but will not keep their names: no row says a file is there, and none is.
    RunResult lost = testsupport::salvor(
        {"export", "--session", session.string(), "--files", "all", "--dest", (t / "unkept").string()},
        {"LUMIVOR_FAULT=export-folder-flush"});
    EXPECT_EQ(lost.exit_code, 1) << lost.out << lost.err;
    EXPECT_TRUE(lines_starting(lost.out, "  ✓ ").empty()) << lost.out;
    EXPECT_EQ(lines_starting(lost.out, "  ✗ ").size(), 300u) << lost.out;
    EXPECT_NE(lost.out.find("复制失败: "), std::string::npos) << lost.out;
    EXPECT_NE(lost.out.find("结果: 有文件校验失败 ✗"), std::string::npos) << lost.out;
    for (const auto& f : fs::directory_iterator(t / "unkept")) {
        const std::string name = f.path().filename().string();
        EXPECT_TRUE(name.starts_with(".lumivor-part-") || name.starts_with("export-")) << name << " is there";
    }

    RunResult again = export_files(session, "recovered.2/p099.txt", t / "crash");
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    for (const auto& f : fs::directory_iterator(t / "crash"))
        EXPECT_FALSE(f.path().filename().string().starts_with(".lumivor-part-")) << f.path();
}

// Batches are read back several at a time while the next is written; their rows still go out in read
// order, each file's lines together.
TEST_F(ExportE2E, BatchesReadBackTogetherReportInReadOrder) {
    TempDir t;
    const fs::path session = t / "sessions" / "many";
    fs::create_directories(session / "recovered.1");
    fs::copy_file(carved_ / "session.json", session / "session.json");
    std::map<std::string, std::string> content;
    for (int i = 0; i < 1300; ++i) {
        const std::string rel = fmt::format("recovered.1/q{:04}.txt", i);
        content[rel] = std::to_string(i) + std::string(100 + i % 700, static_cast<char>('a' + i % 26));
        write_file(session / rel, content[rel]);
    }

    RunResult r = export_files(session, "all", t / "out");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> rels;
    std::string started;
    for (const auto& line : lines_starting(r.out, "")) {
        if (line.starts_with("▶ ")) {
            ASSERT_EQ(started, "") << "a file started before the last one's row: " << line;
            started = line.substr(4, line.find("  ") - 4);
            rels.push_back(line.substr(line.rfind("  ") + 2));
        } else if (line.starts_with("  ✓ ") || line.starts_with("  ✗ ")) {
            ASSERT_TRUE(line.starts_with("  ✓ " + lumivor::pad_chars(started, 28))) << line;
            started.clear();
        }
    }
    std::vector<std::string> expected_rels;
    for (const auto& [rel, text] : content) expected_rels.push_back(rel);
    EXPECT_EQ(rels, expected_rels);
    for (const auto& [rel, text] : content) EXPECT_EQ(read_file(t / "out" / rel.substr(rel.find('/') + 1)), text) << rel;
}

TEST_F(ExportE2E, KeptCopiesAreExportedFromTheCopyAndChecked) {
    TempDir t;
    const fs::path changed = t / "card.img";
    const fs::path session = indexed_on_card_copy(changed, t / "sessions");
    const auto entries = entries_by_ext(session);
    const auto& jpg = entries.at("jpg");
    const auto& png = entries.at("png");
    // Both kept as carved copies; the card no longer holds the JPEG whole (changed where it still passes
    // for the scanned card), so only its copy can give it back.
    for (const auto* e : {&jpg, &png}) {
        edit_entry(session, e->rel, "\"dup_of\": \"\"}", "\"dup_of\": \"\", \"kept_copy\": true}");
        edit_entry(session, e->rel, "\"linear\": true", "\"linear\": false");
    }
    const auto jpg_at = unsampled_bytes_of(session, jpg);
    ASSERT_TRUE(jpg_at) << "a file with no sector outside the card's sample";
    sh(fmt::format("dd if=/dev/zero of='{}' bs=512 seek={} count={} conv=notrunc status=none", changed.string(),
                   jpg_at->first / 512, std::min<uint64_t>(4, (jpg_at->end - jpg_at->first) / 512)));
    fs::copy_file(dir() / "a.jpg", session / jpg.rel);
    std::string altered = read_file(dir() / "b.png");
    altered[100] ^= 1;
    write_file(session / png.rel, altered);

    RunResult r = export_files(session, jpg.name + "," + png.name, t / "out");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("  ✓ " + lumivor::pad_chars(jpg.name, 28)), std::string::npos) << r.out;
    expect_originals(dir(), t / "out", {jpg.name});
    EXPECT_NE(r.out.find("导出内容与扫描时记录的校验值不一致，"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(t / "out" / png.name));

    // A kept copy that matches its recorded digest is recovered, and says everywhere that it is the copy the
    // scan left, not read back from the card: its line, the summary, the result and the manifest.
    RunResult kept = export_files(session, jpg.name, t / "kept");
    ASSERT_EQ(kept.exit_code, 0) << kept.out << kept.err;
    const auto rows = lines_starting(kept.out, "  ✓ ");
    ASSERT_EQ(rows.size(), 1u) << kept.out;
    EXPECT_TRUE(rows[0].ends_with("  " + std::string(salvor::kCopyNote) + std::string(salvor::kKeptCopyWhy))) << rows[0];
    EXPECT_NE(kept.out.find("；校验一致 0/1；另有 1 个是扫描时留下的副本，没能从卡上重新读回核对\n"), std::string::npos) << kept.out;
    EXPECT_TRUE(kept.out.ends_with("结果: 文件都已导出，其中 1 个是扫描时留下的副本，没能从卡上重新读回核对 ⚠\n")) << kept.out;
    const auto m = nlohmann::json::parse(read_file(t / "kept/export-manifest.json"));
    EXPECT_EQ(m["verified"], false);
    EXPECT_EQ(m["files"][0]["ok"], true);
    EXPECT_EQ(m["files"][0]["read_back"], false);
    EXPECT_EQ(m["files"][0]["note"], std::string(salvor::kCopyNote) + std::string(salvor::kKeptCopyWhy));
}

// A carved photo she changed before it was organized: the card still holds the file in one run, only her
// copy differs from it after its head. It is kept as the copy the scan left, and nothing calls the card's
// file pieced; what is said is that her copy differs from what the card holds.
TEST_F(ExportE2E, AKeptCopySheChangedIsToldApartFromTheCard) {
    TempDir t;
    const fs::path session = scan(card().string(), t / "sessions");
    ASSERT_FALSE(session.empty());
    fs::path photo;
    for (const auto& e : fs::recursive_directory_iterator(session))
        if (e.path().extension() == ".jpg") photo = e.path();
    ASSERT_FALSE(photo.empty()) << "no photo carved";
    std::string mine = read_file(photo);
    ASSERT_GT(mine.size(), 2000u);
    mine[1500] ^= 0x20;
    write_file(photo, mine);

    const RunResult organized = testsupport::salvor({"preview", "--dir", session.string()});
    ASSERT_EQ(organized.exit_code, 0) << organized.out << organized.err;
    const auto kept = lines_starting(organized.out, "  保留副本 " + photo.filename().string() + "：");
    ASSERT_EQ(kept.size(), 1u) << organized.out;
    EXPECT_EQ(kept[0].find("不是连续存放"), std::string::npos) << kept[0];
    EXPECT_NE(kept[0].find("改过"), std::string::npos) << kept[0];

    const RunResult r = export_files(session, photo.filename().string(), t / "out");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(t / "out" / photo.filename()), mine);
    const auto m = nlohmann::json::parse(read_file(t / "out/export-manifest.json"));
    const std::string note = m["files"][0]["note"];
    EXPECT_EQ(note, std::string(salvor::kCopyNote) + std::string(salvor::kKeptCopyWhy));
    EXPECT_EQ(note.find("不是连续存放"), std::string::npos) << note;
    EXPECT_NE(note.find("和卡上"), std::string::npos) << note;
    EXPECT_NE(note.find("改过"), std::string::npos) << note;
}

// ---- The card as a block device ----

class ExportOnLoopE2E : public ExportE2E {
protected:
    void SetUp() override {
        ExportE2E::SetUp();
        SKIP_UNLESS(testsupport::why_no_loop());
        SKIP_UNLESS(why_no_tool("mount"));
    }

    struct LoopCard {
        fs::path image;
        std::string loop;
        fs::path session;
    };
    // A copy of the card in `t`, attached through `disks` and scanned and organized as a session there.
    LoopCard scanned_loop_card(const fs::path& t, testsupport::Disks& disks) {
        LoopCard c{t / "card.img", {}, {}};
        fs::copy_file(card(), c.image);
        c.loop = disks.attach(c.image);
        c.session = scan_and_organize(c.loop, t / "sessions");
        return c;
    }
};

TEST_F(ExportOnLoopE2E, TheCardsOwnDiskAndASmallDiskAreRefused) {
    TempDir t;
    testsupport::Disks disks;
    const auto [image, loop, session] = scanned_loop_card(t.path(), disks);
    ASSERT_EQ(entries_by_ext(session).size(), 4u);

    // Another disk of its own (a loop device over a file on the machine's disk) takes the export.
    sh(fmt::format("truncate -s 300M '{}' && mkfs.ext4 -q '{}'", (t / "dest.img").string(), (t / "dest.img").string()));
    const fs::path dst = disks.mount(disks.attach(t / "dest.img", {}), t / "dst");
    RunResult ok = export_files(session, "all", dst / "out");
    ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    std::vector<std::string> names;
    for (const auto& [ext, e] : entries_by_ext(session)) names.push_back(e.name);
    expect_originals(dir(), dst / "out", names);

    // Partition 2 of the card, mounted through a loop device over the same image and through one over a
    // range of the card's own loop device: the card's disk either way. Read-only, so that the card stays
    // as scanned and what refuses is the destination.
    const uint64_t off = kP2Start * 512;
    const fs::path p2 =
        disks.mount(disks.attach(image, {"--read-only", "--offset", std::to_string(off)}), t / "p2", "ro,noload");
    const fs::path p2b =
        disks.mount(disks.attach(loop, {"--read-only", "--offset", std::to_string(off)}), t / "p2b", "ro,noload");
    for (const fs::path& where : {p2, p2b}) {
        RunResult dry = export_files(session, "all", where / "out", true);
        EXPECT_EQ(dry.exit_code, 3) << where << dry.out;
        EXPECT_TRUE(dry.out.starts_with("{\"ok\": false, \"kind\": \"target\", \"code\": 3, \"error\": \"不能把文件救回到原来那张卡\\n\\n你要保存的位置：" +
                                        (where / "out").string() + "\\n出问题的设备：" + loop + "\\n两者在同一块盘上。"))
            << dry.out;
        RunResult real = export_files(session, "all", where / "out");
        EXPECT_EQ(real.exit_code, 3);
        EXPECT_TRUE(real.err.starts_with("✗ 不能把文件救回到原来那张卡\n")) << real.err;
        EXPECT_FALSE(fs::exists(where / "out"));
    }
    // The image session of the same card: its image is what partition 2's loop device is built on.
    RunResult image_session = export_files(indexed_, "all", p2 / "out", true);
    EXPECT_EQ(image_session.exit_code, 4) << "another image file: only the room is short: " << image_session.out;
    const fs::path own = copy_session(indexed_, t / "own");
    replace_in_file(own / "index.json", "\"device\": \"" + card().string(), "\"device\": \"" + image.string());
    replace_in_file(own / "session.json", card().string(), image.string());
    RunResult on_image = export_files(own, "all", p2 / "out", true);
    EXPECT_EQ(on_image.exit_code, 3) << on_image.out;
    EXPECT_NE(on_image.out.find("保存位置所在的卷就建在这个源设备上"), std::string::npos) << on_image.out;

    // Too little room for the 200 MB every export demands.
    sh(fmt::format("truncate -s 16M '{}' && mkfs.ext4 -q '{}'", (t / "small.img").string(), (t / "small.img").string()));
    const fs::path small = disks.mount(disks.attach(t / "small.img", {}), t / "small");
    RunResult full = export_files(session, "all", small / "out", true);
    EXPECT_EQ(full.exit_code, 4) << full.out;
    EXPECT_TRUE(full.out.starts_with("{\"ok\": false, \"kind\": \"target\", \"code\": 4, \"error\": \"目标盘空间不够\\n\\n要导出的 4 个文件共 "))
        << full.out;
    RunResult full_real = export_files(session, "all", small / "out");
    EXPECT_EQ(full_real.exit_code, 4);
    EXPECT_FALSE(fs::exists(small / "out"));
}

// How many times the program `argv` (and what it starts) opens the node `node`, as the system calls
// it made say: others may open the node meanwhile (another program's device list opens every disk), and
// the kernel's open notices merge opens that follow each other unread.
size_t opens_of(const std::string& node, const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<std::string> traced{"strace", "-f", "-qq", "-e", "trace=open,openat", "-e", "status=successful",
                                    "-o", log.string()};
    traced.insert(traced.end(), argv.begin(), argv.end());
    const RunResult r = testsupport::run(traced);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t opens = 0;
    for (const auto& line : testsupport::lines_of(read_file(log)))
        if (line.find("\"" + node + "\"") != std::string::npos) ++opens;
    return opens;
}

// The export's check of the card opens the card's disk once, and reads the card it checked through that
// very open.
TEST_F(ExportOnLoopE2E, TheCardsDiskIsOpenedOncePerCheck) {
    SKIP_UNLESS(why_no_tool("strace"));
    TempDir t;
    testsupport::Disks disks;
    const auto [image, loop, session] = scanned_loop_card(t.path(), disks);
    const fs::path place = disks.save_volume(t / "save.img", t / "save", "300M");
    EXPECT_EQ(opens_of(loop,
                       {SALVOR_BIN, "export", "--session", session.string(), "--files", "all", "--dest",
                        (place / "out").string(), "--dry-run"},
                       t / "opens.log"),
              1u);
}

// Under her umask 002, on an ext4 save place, what the scan carves into her session and what the export
// writes are made as she makes files there herself: folders 0775, files 0664.
TEST_F(ExportOnLoopE2E, TheScanAndTheExportFollowHerUmask) {
    TempDir t;
    testsupport::Disks disks;
    const fs::path place = disks.save_volume(t / "save.img", t / "save", "300M");
    const mode_t was = ::umask(002);
    const fs::path session = scan(card().string(), place / "sessions");
    size_t carving = 0;
    std::vector<std::string> carved_unlike;
    for (const auto& e : fs::directory_iterator(session)) {
        if (!e.path().filename().string().starts_with("recovered")) continue;
        ++carving;
        for (std::string& m : modes_unlike(e.path(), 0664, 0775)) carved_unlike.push_back(std::move(m));
    }
    const RunResult organized = testsupport::salvor({"preview", "--dir", session.string()});
    const RunResult exported = export_files(session, "all", place / "恢复/本次");
    ::umask(was);
    ASSERT_GT(carving, 0u) << "nothing carved";
    EXPECT_EQ(carved_unlike, std::vector<std::string>{});
    ASSERT_EQ(organized.exit_code, 0) << organized.out << organized.err;
    ASSERT_EQ(exported.exit_code, 0) << exported.out << exported.err;
    EXPECT_EQ(modes_unlike(place / "恢复", 0664, 0775), std::vector<std::string>{});
}

namespace {

// True once the process has ended (and waits to be reaped), false while it runs.
bool has_ended(int pid) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Runs a command line that sizes something after what is in use right now; the export writing on
// meanwhile may make a size just read too much, and the next try reads it again.
void sh_sized_now(const std::string& command) {
    for (int i = 0; i < 5; ++i)
        if (testsupport::run({"/bin/sh", "-c", command}).exit_code == 0) return;
    ADD_FAILURE() << "failed five times: " << command;
}

}  // namespace

// The destination gives out while a file bigger than a batch is being written, after the files before
// it were verified: the disk fails its writes past a point, the disk's writes are refused (its bytes
// are kept in a file on a tmpfs that fills up), or its file system fills up (another program took the
// room). The card is read as slowly as a slow card, so that the big file is still being written when
// the room runs out. The files after it make a batch of their own, flushed and read back while nothing
// is written any more. The export goes on to its end and says which files failed; every file it calls
// verified is on the disk whole under its own name, and the others are not there under theirs.
TEST_F(ExportOnLoopE2E, ADestinationThatGivesOutFailsOnlyTheFilesItDidNotKeep) {
    SKIP_UNLESS(testsupport::ReadThrottle::why_unavailable());
    SKIP_UNLESS(why_no_tool("fallocate"));
    TempDir t;
    // A card whose photo, picture, clip and small archive come first, then an archive of 72 MB, then
    // three of 12 MB.
    const fs::path media = t / "media";
    fs::create_directories(media);
    testsupport::make_sample_media(media);
    const fs::path image = t / "card.img";
    sh(fmt::format("truncate -s 160M '{}' && mkfs.vfat -F 32 '{}' >/dev/null", image.string(), image.string()));
    const std::vector<std::string> files{"a.jpg", "b.png", "c.mp4", "d.zip", "big.zip", "mid1.zip", "mid2.zip", "mid3.zip"};
    for (const auto& [name, size] : std::map<std::string, int>{{"big", 72}, {"mid1", 12}, {"mid2", 12}, {"mid3", 12}})
        sh(fmt::format("cd '{0}' && openssl enc -aes-128-ctr -pass pass:{1} -nosalt -pbkdf2 < /dev/zero 2>/dev/null"
                       " | head -c {2}000000 > {1}.bin && touch -t 202001010000 {1}.bin && zip -q -X -0 {1}.zip {1}.bin",
                       media.string(), name, size));
    for (const auto& f : files) sh(fmt::format("cd '{}' && mcopy -i '{}' {} ::/", media.string(), image.string(), f));
    for (const auto& f : files) sh(fmt::format("mdel -i '{}' ::/{}", image.string(), f));
    const testsupport::LoopDevice card_device(image);
    const std::string card = card_device.device();
    const fs::path session = scan_and_organize(card, t / "sessions");
    auto idx = salvor::read_index_json(session);
    ASSERT_TRUE(idx.ok()) << idx.error();
    std::map<std::string, std::string> original;  // the digest of each entry's original, by name
    std::string big;  // the entry of the big archive
    std::vector<std::string> before_big;
    for (const auto& e : idx->entries) {
        if (!salvor::indexed(e)) continue;
        // The archives are named after the file they hold; the photo's and the others' originals by type.
        const size_t made = e.name.find('_');
        const std::string from = made != std::string::npos && !e.name.ends_with("_readme.zip")
                                     ? e.name.substr(made + 1)
                                     : kSamples.at(ext_of(e.name));
        original[e.name] = sha_of(media / from);
        if (from == "big.zip") big = e.name;
        if (e.len < (1u << 20)) before_big.push_back(e.name);
    }
    ASSERT_EQ(original.size(), files.size()) << "every deleted file is in the index";
    ASSERT_EQ(before_big.size(), 4u);
    testsupport::ReadThrottle throttle(card);

    struct Case {
        const char* what;
        // Takes the room away from the destination mounted at `dst`, whose disk (a loop device)
        // keeps its bytes in a file on the tmpfs at `backing`.
        std::function<void(const fs::path& dst, const fs::path& backing, const std::string& disk)> give_out;
        std::string note;  // what a file fails with, as a regular expression
    };
    const std::vector<Case> cases = {
        {"the disk fails its writes past its first 64 MB",
         [](const fs::path&, const fs::path&, const std::string& disk) { testsupport::end_loop_device_at(disk, 64u << 20); },
         "写目标失败：.*|(创建目标文件失败|读回失败): .*|哈希不一致.*"},
        {"the disk's writes are refused",
         [](const fs::path&, const fs::path& backing, const std::string&) {
             sh_sized_now(fmt::format("mount -o remount,size=$(( $(df -k --output=used '{0}' | tail -1) + 8192 ))k '{0}'",
                                      backing.string()));
         },
         "写目标失败：.*|(创建目标文件失败|读回失败): .*|哈希不一致.*"},
        {"the file system fills up",
         [](const fs::path& dst, const fs::path&, const std::string&) {
             sh_sized_now(fmt::format("fallocate -l $(( $(df -k --output=avail '{0}' | tail -1) - 8192 ))k '{0}/filler'",
                                      dst.string()));
         },
         "写目标失败：保存位置空间不足，这个文件没写完。请腾出空间或换一个位置，再恢复一次。 \\(os error 28\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir place;
        const fs::path backing = place / "backing", dst = place / "dst", dest = dst / "out";
        const std::string disk_file = (backing / "disk.img").string();
        // A disk of 400 MB whose bytes go to a tmpfs with room for all of them, until it gives out.
        const testsupport::Mounted backing_room("tmpfs", backing, "tmpfs", "size=512m");
        ASSERT_EQ(backing_room.error(), "");
        sh(fmt::format("truncate -s 400M '{0}' && mkfs.ext4 -q -m 0 -E lazy_itable_init=1,lazy_journal_init=1,nodiscard '{0}'",
                       disk_file));
        const testsupport::LoopDevice disk_device(disk_file, {});
        const std::string disk = disk_device.device();
        auto mounted = std::make_unique<testsupport::Mounted>(disk, dst);
        ASSERT_EQ(mounted->error(), "");

        throttle.limit(32u << 20);
        std::unique_ptr<testsupport::Background> bg;
        {
            testsupport::ReadThrottle::Inside inside(throttle);
            bg = std::make_unique<testsupport::Background>(
                std::vector<std::string>{"export", "--session", session.string(), "--files", "all", "--dest", dest.string()},
                place.path());
        }
        // Once the big file has started, after the rows of every file before it.
        bool gave_out = false;
        for (int i = 0; i < 30000 && !has_ended(bg->pid()); ++i) {
            if (bg->out().find("▶ " + big + "  ") != std::string::npos) {
                c.give_out(dst, backing, disk);
                gave_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gave_out) << bg->out();
        // It ends by itself, however its writes failed.
        for (int i = 0; i < 12000 && !has_ended(bg->pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(has_ended(bg->pid())) << "the export is still running after two minutes:\n" << bg->out();
        const RunResult r = bg->wait();
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("\n结果: 有文件校验失败 ✗（见上面 ✗ 行）\n"), std::string::npos) << r.out;

        std::set<std::string> verified;
        for (const auto& [name, digest] : original) {
            const auto ok = lines_starting(r.out, "  ✓ " + lumivor::pad_chars(name, 28));
            const auto failed = lines_starting(r.out, "  ✗ " + lumivor::pad_chars(name, 28));
            ASSERT_EQ(ok.size() + failed.size(), 1u) << name << "\n" << r.out;
            if (!ok.empty()) {
                verified.insert(name);
                continue;
            }
            EXPECT_TRUE(std::regex_search(failed.front(), std::regex("  (" + c.note + ")$"))) << failed.front();
        }
        for (const auto& name : before_big) EXPECT_EQ(verified.count(name), 1u) << name << " was verified before the room ran out";
        EXPECT_EQ(verified.count(big), 0u);

        // What the disk keeps, read from it after mounting it again whole and with all the room it
        // needs: every verified file whole under its own name, no file that failed under its name.
        mounted.reset();
        testsupport::end_loop_device_at(disk, 0);
        sh(fmt::format("mount -o remount,size=512m '{}'", backing.string()));
        mounted = std::make_unique<testsupport::Mounted>(disk, dst, "", "ro");
        ASSERT_EQ(mounted->error(), "");
        for (const auto& [name, digest] : original) {
            if (verified.count(name)) {
                ASSERT_TRUE(fs::exists(dest / name)) << name;
                EXPECT_EQ(sha_of(dest / name), digest) << name;
            } else {
                EXPECT_FALSE(fs::exists(dest / name)) << name;
            }
        }
    }
}

// ---- Her card pulled, another one read in its place ----

namespace {

// A program of hers watching the folder an export writes into: every file that shows up there is opened
// at once and kept open, as a photo viewer or a sync client would, and read once the export is over, when
// even a file that was deleted meanwhile still gives what it held. The names of the files whose bytes
// held `marker` at any point it could see, and how many files it saw. Runs as her, from `ready` (written
// once it watches) until `stop` is closed.
struct Watched {
    std::set<std::string> with_marker;
    size_t seen = 0;
};

void watch_as_her(const fs::path& folder, const std::string& marker, int ready, int stop, int report) {
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE), 0);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::write(ready, "1", 1), 1);
    std::vector<std::pair<std::string, int>> held;
    std::set<std::string> with_marker;
    auto look = [&](int fd, const std::string& name) {
        std::string bytes;
        char buf[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            bytes.append(buf, static_cast<size_t>(n));
            at += n;
        }
        if (bytes.find(marker) != std::string::npos) with_marker.insert(name);
    };
    for (bool open = true; open;) {
        pollfd p[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, 1000) < 0) continue;
        if (p[1].revents != 0) open = false;  // one more pass over what is queued
        alignas(inotify_event) char events[16384];
        for (ssize_t n; (n = ::read(in, events, sizeof events)) > 0;) {
            for (char* at = events; at < events + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + e->len;
                if (e->len == 0) continue;
                const int fd = ::openat(dir, e->name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0) continue;
                look(fd, e->name);
                held.emplace_back(e->name, fd);
            }
        }
    }
    for (const auto& [name, fd] : held) look(fd, name);
    std::string text = std::to_string(held.size()) + "\n";
    for (const auto& n : with_marker) text += n + "\n";
    ASSERT_EQ(::write(report, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Runs `export_run` while her program watches `folder`; what it saw.
Watched watched_while(const fs::path& folder, const std::string& marker, const std::function<void()>& export_run) {
    int ready[2], stop[2], report[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    bool watched = false;
    std::thread watcher([&] {
        watched = testsupport::as_user(testsupport::kUser, testsupport::kUser, [&] {
            ::close(stop[1]);
            watch_as_her(folder, marker, ready[1], stop[0], report[1]);
        });
        // Her program has ended: whatever it did not say, nobody waits for any more.
        ::close(ready[1]);
        ::close(report[1]);
    });
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "her program never watched";
    export_run();
    ::close(stop[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    watcher.join();
    EXPECT_TRUE(watched) << "her program failed";
    for (int fd : {ready[0], stop[0], report[0]}) ::close(fd);
    Watched w;
    const auto lines = testsupport::lines_of(text);
    if (!lines.empty()) w.seen = std::stoul(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) w.with_marker.insert(lines[i]);
    return w;
}

}  // namespace

class ExportForHerE2E : public ExportOnLoopE2E {
protected:
    void SetUp() override {
        ExportOnLoopE2E::SetUp();
        SKIP_UNLESS(testsupport::why_no_root());
        SKIP_UNLESS(why_no_tool("runuser"));
        if (testsupport::run({"runuser", "-u", "nobody", "--", "/bin/true"}).exit_code != 0)
            GTEST_SKIP() << "cannot run commands as the user nobody";
        fs::permissions(t_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    }
    // The organized session of the test card, on a copy of the card image, both in a home folder of hers.
    fs::path her_session() {
        const fs::path home = t_ / "home";
        fs::create_directories(home);
        const fs::path session = indexed_on_card_copy(home / "card.img", home / "sessions");
        sh("chown -R 65534:65534 " + testsupport::q(home));
        return session;
    }
    TempDir t_;
};

// Her card was pulled and another one, alike enough to pass for it, answers at its place: at the address
// of one found file it holds a photo of somebody else's. The export, elevated for her, reads it there as
// root; her own program watches the destination and opens every file the moment it appears. Not a byte
// of the other card's photo may ever be readable in her folder: on a file system that makes files
// without a name, and on one that does not (NTFS through ntfs-3g, as a disk from a Windows machine is),
// where a file is proven before anything of it is written. The other found files, which match, are
// recovered.
TEST_F(ExportForHerE2E, ACardThatDisagreesNeverReachesHerFolder) {
    const fs::path home = t_ / "home";
    fs::create_directories(home / "sessions");
    sh("chown -R 65534:65534 " + testsupport::q(home));
    testsupport::Disks disks;
    const fs::path image = home / "card.img";
    fs::copy_file(card(), image);
    const std::string loop = disks.attach(image, {});
    const auto disk = platform::find_whole_disk(loop);
    ASSERT_TRUE(disk.has_value()) << loop;
    const std::string drive = fmt::format("\\\\.\\PhysicalDrive{}", disk->number);
    const RunResult scanned = testsupport::salvor({"scan", "--device", drive, "--sessions-root", (home / "sessions").string()},
                                                  testsupport::kElevatedFor);
    ASSERT_EQ(scanned.exit_code, 0) << scanned.out << scanned.err;
    const fs::path session = testsupport::session_of(scanned.out);
    const RunResult organized = testsupport::salvor({"preview", "--dir", session.string()}, testsupport::kElevatedFor);
    ASSERT_EQ(organized.exit_code, 0) << organized.out << organized.err;
    auto idx = salvor::read_index_json(session);
    ASSERT_TRUE(idx.ok()) << idx.error();
    const auto entries = entries_by_ext(session);
    ASSERT_EQ(entries.size(), 4u);
    // The other card's photo, at the largest found file's place, where it differs from hers: past the
    // head, between the places the scan sampled, so that the card passes for hers.
    const salvor::IndexEntry* other = nullptr;
    for (const auto& [ext, e] : entries)
        if (!other || e.len > other->len) other = &e;
    const auto differs = unsampled_bytes_of(session, *other);
    ASSERT_TRUE(differs) << "a file with no sector outside the card's sample";
    const std::string marker = "SOMEBODY-ELSES-PHOTO";
    std::string photo;
    while (photo.size() < differs->end - differs->first) photo += marker;
    photo.resize(differs->end - differs->first);
    write_file(t_ / "other.bin", photo);
    sh(fmt::format("dd if={} of={} bs={} seek={} conv=notrunc oflag=direct status=none", testsupport::q(t_ / "other.bin"),
                   loop, idx->sector_size, differs->first / idx->sector_size));

    struct Case {
        const char* what;
        const char* tool;  // what making the file system needs
        std::function<fs::path(const fs::path& at)> volume;  // a folder of hers on a disk of its own
        std::vector<std::string> env;  // more of the engine's environment
    };
    const auto ntfs = [&](const fs::path& at) {
        const fs::path img = at.string() + ".img";
        sh("truncate -s 300M " + testsupport::q(img) + " && mkntfs -q -F -f " + testsupport::q(img) + " >/dev/null 2>&1");
        return disks.mount(disks.attach(img, {}), at, "uid=65534,gid=65534");
    };
    const std::vector<Case> cases = {
        {"ext4", "mkfs.ext4", [&](const fs::path& at) { return disks.save_volume(at.string() + ".img", at, "300M"); }, {}},
        {"NTFS", "mkntfs", ntfs, {}},
        // A file too big to prove in memory is read twice: a block is written only once it matches the
        // first read.
        {"NTFS, each file read twice", "mkntfs", ntfs, {"LUMIVOR_FAULT=export-read-twice"}},
    };
    std::unique_ptr<testsupport::ReadThrottle> throttle;
    // Read as slowly as a slow card: the other card's photo takes seconds to arrive.
    if (testsupport::ReadThrottle::why_unavailable().empty()) throttle = std::make_unique<testsupport::ReadThrottle>(loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!why_no_tool(c.tool).empty()) {
            std::cout << "no " << c.what << " here: " << why_no_tool(c.tool) << "\n";
            continue;
        }
        const fs::path dest = c.volume(t_ / fmt::format("volume-{}", &c - cases.data())) / "out";
        ASSERT_EQ(testsupport::run({"runuser", "-u", "nobody", "--", "mkdir", dest.string()}).exit_code, 0);
        RunResult r;
        const Watched w = watched_while(dest, marker, [&] {
            std::unique_ptr<testsupport::ReadThrottle::Inside> inside;
            if (throttle) {
                throttle->limit(96u << 10);
                inside = std::make_unique<testsupport::ReadThrottle::Inside>(*throttle);
            }
            std::vector<std::string> env = testsupport::kElevatedFor;
            env.insert(env.end(), c.env.begin(), c.env.end());
            r = testsupport::salvor({"export", "--session", session.string(), "--files", "all", "--dest", dest.string()}, env);
        });
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(w.with_marker.empty()) << "her program kept the other card's photo from: " << *w.with_marker.begin();
        EXPECT_GE(w.seen, 4u) << "her program saw the recovered files and the manifest appear";
        EXPECT_EQ(lines_starting(r.out, "  ✗ " + lumivor::pad_chars(other->name, 28)).size(), 1u) << r.out;
        EXPECT_EQ(lines_starting(r.out, "  ✓ ").size(), 3u) << r.out;
        for (const auto& f : fs::directory_iterator(dest))
            EXPECT_EQ(read_file(f.path()).find(marker), std::string::npos) << f.path();
        EXPECT_FALSE(fs::exists(dest / other->name));
        std::vector<std::string> matched;
        for (const auto& [ext, e] : entries)
            if (&e != other) matched.push_back(e.name);
        expect_originals(dir(), dest, matched);
    }
}

// ---- Destinations whose files are named by renaming ----

namespace {

// Empty when FUSE file systems can be mounted here, else why not.
std::string why_no_fuse() { return fs::exists("/dev/fuse") ? "" : "no FUSE here (/dev/fuse is missing)"; }

// A program of hers that puts a file of its own in place of every file an export writes under a
// temporary name in `folder`, the moment it appears: `mine`, written into `stash` (a folder of hers on the
// same file system) and moved over the export's file. The engine goes on writing, reading back and naming
// the file it holds, which now has no name of its own. Runs as her from `ready` until `stop` is closed;
// the number of files it swapped goes to `report`.
void swap_as_her(const fs::path& folder, const fs::path& stash, const std::string& mine, int ready, int stop,
                 int report) {
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, folder.c_str(), IN_CREATE), 0);
    for (int i = 0; i < 16; ++i) write_file(stash / std::to_string(i), mine);
    ASSERT_EQ(::write(ready, "1", 1), 1);
    size_t swapped = 0;
    for (bool open = true; open;) {
        pollfd p[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, 1000) < 0) continue;
        if (p[1].revents != 0) open = false;
        alignas(inotify_event) char events[16384];
        for (ssize_t n; (n = ::read(in, events, sizeof events)) > 0;) {
            for (char* at = events; at < events + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + e->len;
                if (e->len == 0 || !std::string_view(e->name).starts_with(salvor::kExportTempPrefix)) continue;
                // Written before the export began, so that a swap is a single rename.
                const fs::path planted = stash / std::to_string(swapped);
                if (::rename(planted.c_str(), (folder / e->name).c_str()) == 0) ++swapped;
            }
        }
    }
    const std::string text = std::to_string(swapped);
    ASSERT_EQ(::write(report, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

}  // namespace

// Her program swaps 30 bytes of its own in for each file the export writes, before the file takes its
// name, on NTFS through ntfs-3g (a disk from a Windows machine), where a file is written under a
// temporary name and renamed by that name. The export must not call her bytes the card's: no ✓, no
// "read_back": true, and nothing of hers under a recovered file's name.
TEST_F(ExportForHerE2E, AFileSwappedInBeforeItIsNamedIsNeverVerified) {
    SKIP_UNLESS(why_no_tool("mkntfs"));
    SKIP_UNLESS(why_no_fuse());
    const fs::path session = her_session();
    testsupport::Disks disks;
    const fs::path img = t_ / "ntfs.img";
    sh("truncate -s 300M " + testsupport::q(img) + " && mkntfs -q -F -f " + testsupport::q(img) + " >/dev/null 2>&1");
    const fs::path volume = disks.mount(disks.attach(img, {}), t_ / "ntfs", "uid=65534,gid=65534");
    const fs::path dest = volume / "out", stash = volume / "stash";
    for (const fs::path& f : {dest, stash})
        ASSERT_EQ(testsupport::run({"runuser", "-u", "nobody", "--", "mkdir", f.string()}).exit_code, 0);
    const std::string mine = "HER-OWN-BYTES-NOT-THE-CARDS-30";

    int ready[2], stop[2], report[2];
    for (int* p : {ready, stop, report}) ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    bool swapped_ok = false;
    std::thread swapper([&] {
        swapped_ok = testsupport::as_user(testsupport::kUser, testsupport::kUser, [&] {
            ::close(stop[1]);
            swap_as_her(dest, stash, mine, ready[1], stop[0], report[1]);
        });
        ::close(ready[1]);
        ::close(report[1]);
    });
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "her program never watched";
    const RunResult r = testsupport::salvor(
        {"export", "--session", session.string(), "--files", "all", "--dest", dest.string()}, testsupport::kElevatedFor);
    ::close(stop[1]);
    std::string swapped;
    char buf[64];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) swapped.append(buf, static_cast<size_t>(n));
    swapper.join();
    for (int fd : {ready[0], stop[0], report[0]}) ::close(fd);
    ASSERT_TRUE(swapped_ok) << "her program failed";
    ASSERT_EQ(swapped, "4") << r.out << r.err;

    // A swap that came only after the file took its name put her bytes under the temporary name, beside
    // the export's file: that row is rightly verified. Every swap that came in time fails its row.
    const auto failed = lines_starting(r.out, "  ✗ ");
    EXPECT_GE(failed.size(), 1u) << "no swap came before the name: " << r.out;
    EXPECT_EQ(failed.size() + lines_starting(r.out, "  ✓ ").size(), 4u) << r.out;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("被别的程序换掉了"), std::string::npos) << r.out;
    const auto manifest = nlohmann::json::parse(read_file(dest / "export-manifest.json"));
    EXPECT_EQ(manifest["verified"], false);
    size_t read_back = 0;
    for (const auto& f : manifest["files"]) read_back += f["read_back"] == true ? 1 : 0;
    EXPECT_EQ(read_back, 4 - failed.size());
    size_t hers_left = 0;
    for (const auto& f : fs::directory_iterator(dest)) {
        const bool hers = read_file(f.path()).find(mine) != std::string::npos;
        if (f.path().filename().string().starts_with(".")) {
            hers_left += hers ? 1 : 0;
            continue;
        }
        EXPECT_FALSE(hers) << f.path();
    }
    EXPECT_EQ(hers_left, 4 - failed.size()) << "a late swap should leave her file under the temporary name";
}

// exFAT through exfat-fuse (most large USB sticks and camera cards come so) has neither files without a
// name, nor a rename that never replaces, nor second names. The dry run says the export will go, and the
// export then delivers every file byte for byte under its own name, and nothing else.
TEST_F(ExportForHerE2E, AnExfatDestinationTakesEveryFileTheDryRunPromised) {
    SKIP_UNLESS(why_no_tool("mkfs.exfat"));
    SKIP_UNLESS(why_no_tool("mount.exfat-fuse"));
    SKIP_UNLESS(why_no_fuse());
    const fs::path session = her_session();
    testsupport::Disks disks;
    const fs::path img = t_ / "exfat.img";
    sh("truncate -s 300M " + testsupport::q(img) + " && mkfs.exfat " + testsupport::q(img) + " >/dev/null");
    const fs::path volume = disks.mount(disks.attach(img, {}), t_ / "exfat", "uid=65534,gid=65534", "exfat-fuse");
    const fs::path dest = volume / "out";
    ASSERT_EQ(testsupport::run({"runuser", "-u", "nobody", "--", "mkdir", dest.string()}).exit_code, 0);
    const std::vector<std::string> args = {"export", "--session", session.string(), "--files", "all", "--dest", dest.string()};

    std::vector<std::string> dry_args = args;
    dry_args.push_back("--dry-run");
    const RunResult dry = testsupport::salvor(dry_args, testsupport::kElevatedFor);
    EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("{\"ok\": true, \"files\": 4,"), std::string::npos) << dry.out;

    const RunResult r = testsupport::salvor(args, testsupport::kElevatedFor);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> names;
    for (const auto& [ext, e] : entries_by_ext(session)) names.push_back(e.name);
    EXPECT_EQ(lines_starting(r.out, "  ✓ ").size(), names.size()) << r.out;
    expect_originals(dir(), dest, names);
    std::set<std::string> there;
    for (const auto& f : fs::directory_iterator(dest)) there.insert(f.path().filename().string());
    std::set<std::string> want(names.begin(), names.end());
    want.insert("export-manifest.json");
    EXPECT_EQ(there, want);
}
