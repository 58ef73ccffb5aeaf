// A card full of photos whose first few happen to lie on a coarser boundary than its clusters: every
// deleted photo must come back, byte for byte, whatever PhotoRec would guess from the first headers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::q;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::sh;
using testsupport::TempDir;

namespace {

constexpr int kPhotos = 5000;

// Photo i: one camera frame with a comment segment naming it, padded to its size. The first dozen are
// exactly six 4 KiB clusters long, so that their headers all lie on 8 KiB boundaries; the rest take
// five to seven clusters and so start on odd clusters as well.
std::string photo(const std::string& base, int i) {
    const size_t size = i < 12 ? 24000 : 20480 + (static_cast<uint64_t>(i) * 2654435761u) % 8192;
    const size_t pad = size - base.size() - 4;
    const std::string tag = fmt::format("salvor test photo {:05} ", i);
    std::string body;
    while (body.size() < pad) body += tag;
    body.resize(pad);
    std::string seg = "\xFF\xFE";
    seg += static_cast<char>((pad + 2) >> 8);
    seg += static_cast<char>((pad + 2) & 0xFF);
    return base.substr(0, 2) + seg + body + base.substr(2);
}

}  // namespace

TEST(ScanBlockSizeE2E, EveryDeletedPhotoOfAFullCardComesBack) {
    SKIP_UNLESS(testsupport::why_no_tools({"photorec", "mkfs.vfat", "mcopy", "mdel", "ffmpeg"}));
    TempDir t;
    const fs::path src = t / "src", image = t / "card.img";
    fs::create_directories(src);
    sh("ffmpeg -loglevel error -f lavfi -i testsrc2=size=480x360 -frames:v 1 -q:v 4 " + q(t / "base.jpg"));
    const std::string base = read_file(t / "base.jpg");
    ASSERT_LT(base.size(), 20000u);
    std::set<std::string> originals;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string bytes = photo(base, i);
        testsupport::write_file(src / fmt::format("P{:05}.JPG", i), bytes);
        originals.insert(bytes);
    }
    ASSERT_EQ(originals.size(), static_cast<size_t>(kPhotos));
    sh("truncate -s 1G " + q(image) + " && mkfs.vfat -F 32 -s 8 " + q(image) + " >/dev/null");
    sh("cd " + q(src) + " && mcopy -i " + q(image) + " P*.JPG ::/ && mdel -i " + q(image) + " '::/P*.JPG'");

    RunResult r = testsupport::salvor({"scan", "--device", image.string(), "--sessions-root", (t / "s").string(),
                                       "--photorec", "/usr/bin/photorec"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("块大小  : 4096 字节（卡上 FAT32 的簇大小）\n命令串  : /cmd " + image.string() +
                         " \"blocksize,4096,search\"\n"),
              std::string::npos)
        << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("会话目录: ([^\n]*)\n")));
    const fs::path session = m[1].str();

    std::set<std::string> back;
    for (const auto& dir : fs::directory_iterator(session))
        if (dir.path().filename().string().starts_with("recovered"))
            for (const auto& f : fs::directory_iterator(dir.path()))
                if (f.path().extension() == ".jpg") back.insert(read_file(f.path()));
    size_t missing = 0;
    for (const auto& o : originals) missing += back.count(o) == 0;
    EXPECT_EQ(missing, 0u) << "of " << kPhotos << " deleted photos";
}
