// `salvor preview` organizing a session whose card is pulled out part way: a real card (a loop device
// over a FAT32 image with deleted camera files), scanned by the real PhotoRec, read as slowly as a slow
// card while the products are checked against it, and ended before the last of them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "engine/card/index.h"
#include "engine/card/sha256.h"
#include "tests/support.h"

using testsupport::has;
using testsupport::read_file;
using testsupport::sh;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// SHA-256 of `len` bytes of `image` from `at`.
std::string digest_at(const fs::path& image, uint64_t at, uint64_t len) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::string bytes(len, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(len));
    if (static_cast<uint64_t>(in.gcount()) != len) return "short";
    salvor::Sha256 hash;
    hash.update(bytes);
    return salvor::to_hex(hash.finish());
}

}  // namespace

// The products before the point where the card ends are checked as ever; the one past it is not called
// good: it waits for the card, its carved copy kept whole, and she is told the card may have been pulled.
TEST(CardPulledE2E, ProductsPastThePullWaitWithTheirCopiesKept) {
    SKIP_UNLESS(testsupport::ReadThrottle::why_unavailable());
    SKIP_UNLESS(testsupport::why_no_tools({"photorec", "mkfs.vfat", "mcopy", "mdel", "convert", "ffmpeg", "zip"}));
    TempDir t;
    const fs::path media = t / "media";
    fs::create_directories(media);
    testsupport::make_sample_media(media);
    const fs::path image = t / "card.img";
    sh(fmt::format("truncate -s 40M '{0}' && mkfs.vfat -F 32 '{0}' >/dev/null", image.string()));
    for (const char* f : {"a.jpg", "b.png", "c.mp4", "d.zip"})
        sh(fmt::format("cd '{}' && mcopy -i '{}' {} ::/ && mdel -i '{}' ::/{}", media.string(), image.string(), f,
                       image.string(), f));
    const testsupport::LoopDevice card(image);
    const fs::path session = testsupport::scan_session(card.device(), t / "sessions");
    ASSERT_FALSE(session.empty());

    // The carved products by where they lie on the card; the card is pulled where the last one starts.
    std::map<uint64_t, fs::path> products;
    for (const auto& d : fs::directory_iterator(session))
        if (d.is_directory() && d.path().filename().string().starts_with("recovered"))
            for (const auto& f : fs::directory_iterator(d.path()))
                if (const auto sector = salvor::product_sector_of(f.path().filename().string()))
                    products.emplace(*sector * 512, f.path());
    ASSERT_GE(products.size(), 4u);
    const auto [cut, last] = *products.rbegin();
    const std::string last_bytes = read_file(last);

    // One worker reads the products in the order they lie on the card, at 128 KB/s: the ones before
    // the last take seconds, the card ends within milliseconds of the first read.
    testsupport::ReadThrottle throttle(card.device());
    throttle.limit(128u << 10);
    std::unique_ptr<testsupport::Background> preview;
    {
        const testsupport::ReadThrottle::Inside inside(throttle);
        preview = std::make_unique<testsupport::Background>(
            std::vector<std::string>{"preview", "--dir", session.string(), "--jobs", "1"}, t.path(), "preview");
    }
    bool pulled = false;
    for (int i = 0; i < 6000 && !pulled && !preview->ended(); ++i) {
        if (has(preview->out(), "索引：分区起点 ")) {
            testsupport::end_loop_device_at(card.device(), cut);
            pulled = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(pulled) << preview->out();
    const testsupport::RunResult r = preview->wait();
    testsupport::end_loop_device_at(card.device(), 0);

    const std::string name = last.filename().string();
    EXPECT_TRUE(has(r.out, fmt::format("  待重试 {}：读卡失败：卡在地址 {} 处读不出来了（卡可能被拔出了）\n", name, cut))) << r.out;
    EXPECT_TRUE(has(r.out, fmt::format("整理状态: partial（验证 {} / 不可恢复 0 / 待重试 1）\n", products.size() - 1)))
        << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    auto index = salvor::read_index_json(session);
    ASSERT_TRUE(index.ok()) << index.error();
    size_t entries = 0;
    for (const auto& e : index->entries) {
        SCOPED_TRACE(e.rel);
        if (!salvor::product_sector_of(e.name)) continue;  // PhotoRec's own report
        ++entries;
        if (e.name == name) {
            EXPECT_EQ(e.status, "pending");
            EXPECT_FALSE(salvor::exportable(e));
            EXPECT_TRUE(e.kept);
            continue;
        }
        // What it calls good is on the card, whole, before the point where the card ended.
        ASSERT_TRUE(salvor::indexed(e));
        const uint64_t at = e.sector * index->sector_size;
        EXPECT_LE(at + e.len, cut);
        EXPECT_EQ(digest_at(image, at, e.len), e.sha256);
    }
    EXPECT_EQ(entries, products.size());
    EXPECT_EQ(read_file(last), last_bytes) << "the carved copy of the product past the pull is kept as it was";
}
