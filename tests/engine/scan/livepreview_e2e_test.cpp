// `salvor scan --live-preview` with the real PhotoRec on a small FAT32 card image whose photo, picture
// and video were deleted: live.jsonl and thumbs-live as the shell reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::q;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::salvor;
using testsupport::sh;
using testsupport::TempDir;

namespace {

std::string why_no_fixture_tools() {
    return testsupport::why_no_tools({"photorec", "mkfs.vfat", "mcopy", "mdel", "ffmpeg"});
}

class LivePreviewE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!why_no_fixture_tools().empty()) return;
        dir_ = new TempDir;
        const fs::path src = dir_->path() / "src";
        fs::create_directories(src);
        sh("cd " + q(src) +
           " && ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480 -frames:v 1 photo.jpg"
           " && ffmpeg -loglevel error -f lavfi -i mandelbrot=size=320x240 -frames:v 1 shot.png"
           " && ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -pix_fmt yuv420p clip.mp4");
        image_ = dir_->path() / "card.img";
        sh("truncate -s 2G " + q(image_) + " && mkfs.vfat -F 32 " + q(image_) + " >/dev/null");
        // Empty space after the files: PhotoRec reads on for seconds after carving them, so their
        // thumbnails are made while it runs, not in the short wait after it, which a busy machine's
        // video helper or first load of the picture module could outlast. Only the last product is
        // held back to that wait (PhotoRec may still be writing it): the photo, the quickest to make.
        sh("mcopy -i " + q(image_) + " " + q(src / "clip.mp4") + " " + q(src / "shot.png") + " " + q(src / "photo.jpg") +
           " ::/ && mdel -i " + q(image_) + " ::/photo.jpg ::/shot.png ::/clip.mp4");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { SKIP_UNLESS(why_no_fixture_tools()); }

    RunResult scan(const fs::path& root, const std::vector<std::string>& extra) {
        std::vector<std::string> args{"scan", "--device", image_.string(), "--sessions-root", root.string(),
                                      "--photorec", "/usr/bin/photorec"};
        args.insert(args.end(), extra.begin(), extra.end());
        return salvor(args);
    }

    static fs::path session_of(const std::string& out) {
        std::smatch m;
        if (std::regex_search(out, m, std::regex("(^|\n)会话目录: ([^\n]*)\n"))) return fs::path(m[2].str());
        return {};
    }

    static inline TempDir* dir_ = nullptr;
    static inline fs::path image_;
};

// The products of a session as the scan counts them: every file of its carving folders but PhotoRec's
// report.
std::map<std::string, uint64_t> products_of(const fs::path& session, size_t* folders = nullptr) {
    std::map<std::string, uint64_t> products;
    if (folders) *folders = 0;
    for (const auto& d : fs::directory_iterator(session)) {
        if (!d.path().filename().string().starts_with("recovered")) continue;
        if (folders) ++*folders;
        for (const auto& f : fs::directory_iterator(d.path()))
            if (f.path().filename() != "report.xml") products[f.path().filename().string()] = fs::file_size(f.path());
    }
    return products;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

}  // namespace

TEST_F(LivePreviewE2E, RecordsEveryProductWithItsThumbnail) {
    TempDir t;
    RunResult r = scan(t / "sessions", {"--live-preview", "--live-rate", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path session = session_of(r.out);
    ASSERT_FALSE(session.empty()) << r.out;

    std::map<std::string, uint64_t> products = products_of(session);
    ASSERT_GE(products.size(), 3u);
    EXPECT_NE(r.out.find("合计 " + std::to_string(products.size()) + " 个文件"), std::string::npos) << r.out;

    // A loaded machine can outlast the drain after the stop: from the first record passed over, the rest
    // go without thumbnails, and what was passed over names no thumbnail.
    static const std::regex record(
        R"re(\{"seq":(\d+),"name":"([^"\\]+)","size":(\d+),"type":"(image|video|doc|other)","ext":"([^"\\]*)","thumb":(null|"[^"\\]+"),"source":(null|"image"|"shell"),"total":(\d+)(,"passed_over":true)?\})re");
    const std::string live = read_file(session / "engine" / "live.jsonl");
    ASSERT_TRUE(live.ends_with("\n"));
    std::map<std::string, std::string> source_by_ext;
    size_t seq = 0;
    std::string last_total;
    bool drained = false;
    for (const std::string& line : lines_of(live)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line;
        EXPECT_EQ(m[1].str(), std::to_string(++seq));
        const std::string name = m[2];
        ASSERT_TRUE(products.count(name)) << line;
        EXPECT_EQ(m[3].str(), std::to_string(products[name]));
        last_total = m[8];
        const bool passed_over = m[9].matched;
        EXPECT_TRUE(passed_over || !drained) << line;
        drained = drained || passed_over;
        if (passed_over) {
            EXPECT_EQ(m[6].str(), "null") << line;
            continue;
        }
        if (m[6] != "null") {
            const fs::path thumb = m[6].str().substr(1, m[6].length() - 2);
            EXPECT_EQ(thumb, session / "thumbs-live" / (name + ".jpg"));
            EXPECT_EQ(read_file(thumb).substr(0, 3), "\xFF\xD8\xFF") << thumb;
        }
        source_by_ext[m[5]] = m[7];
    }
    EXPECT_EQ(seq, products.size());
    EXPECT_EQ(last_total, std::to_string(products.size()));
    const std::map<std::string, std::string> source_of{{"jpg", "\"image\""}, {"png", "\"image\""}, {"mp4", "\"shell\""}};
    for (const auto& [ext, source] : source_by_ext) EXPECT_EQ(source, source_of.at(ext)) << ext;
    if (!drained) {
        EXPECT_EQ(source_by_ext.size(), source_of.size());
    }
}

TEST_F(LivePreviewE2E, WithoutTheOptionNothingIsWritten) {
    TempDir t;
    RunResult r = scan(t / "sessions", {});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path session = session_of(r.out);
    ASSERT_FALSE(session.empty()) << r.out;
    EXPECT_FALSE(fs::exists(session / "engine" / "live.jsonl"));
    EXPECT_FALSE(fs::exists(session / "thumbs-live"));
}

// PhotoRec opens a new carving folder every 500 files: the products of the full one are recorded
// and counted too, so the last "total" is the scan's product count.
TEST(LivePreviewManyE2E, ProductsInEveryCarvingFolderAreRecordedAndCounted) {
    SKIP_UNLESS(why_no_fixture_tools());
    TempDir t;
    const fs::path src = t / "src", image = t / "card.img";
    fs::create_directories(src);
    sh("cd " + q(src) + " && ffmpeg -loglevel error -f lavfi -i testsrc=size=96x64:rate=25 -frames:v 1300 img%04d.jpg");
    sh("truncate -s 64M " + q(image) + " && mkfs.vfat -F 32 " + q(image) + " >/dev/null && mcopy -i " + q(image) +
       " " + q(src) + "/*.jpg ::/ && mdel -i " + q(image) + " '::/*.jpg'");

    // The loader's account of every library each process maps, in files of its own: a card of plain JPEGs
    // never needs the picture library.
    const fs::path traced = t / "ld";
    RunResult r = salvor({"scan", "--device", image.string(), "--sessions-root", (t / "sessions").string(),
                          "--photorec", "/usr/bin/photorec", "--live-preview", "--live-rate", "60"},
                         {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + traced.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t traces = 0;
    for (const auto& e : fs::directory_iterator(t.path()))
        if (e.path().filename().string().starts_with("ld.")) {
            ++traces;
            EXPECT_EQ(read_file(e.path()).find("libvips"), std::string::npos) << e.path();
        }
    EXPECT_GE(traces, 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(^|\n)会话目录: ([^\n]*)\n"))) << r.out;
    const fs::path session = m[2].str();
    size_t folders = 0;
    const auto products = products_of(session, &folders);
    ASSERT_GE(folders, 2u) << "the card should fill more than one carving folder";

    const auto lines = lines_of(read_file(session / "engine" / "live.jsonl"));
    ASSERT_EQ(lines.size(), products.size());
    std::set<std::string> names;
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(lines[i].starts_with("{\"seq\":" + std::to_string(i + 1) + ",\"name\":\"")) << lines[i];
        const size_t from = lines[i].find("\"name\":\"") + 8;
        names.insert(lines[i].substr(from, lines[i].find('"', from) - from));
    }
    EXPECT_EQ(names.size(), products.size());
    // A record the thumbnails fell behind on says so after its total.
    EXPECT_TRUE(std::regex_search(
        lines.back(), std::regex(",\"total\":" + std::to_string(products.size()) + "(,\"passed_over\":true)?\\}$")))
        << lines.back();
}
