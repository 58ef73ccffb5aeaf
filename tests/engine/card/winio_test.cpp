#include "engine/card/winio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/blockdev.h"
#include "tests/support.h"

namespace {

using salvor::open_device_read;
using salvor::read_at;
using testsupport::TempDir;
using testsupport::random_bytes;

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class ImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = random_bytes(1000, 7);
        path_ = (dir_ / "card.img").string();
        testsupport::write_file(path_, content_);
    }
    TempDir dir_;
    std::string path_;
    std::string content_;
};

TEST_F(ImageFile, OpensWithItsLengthAndDefaultSector) {
    auto dev = open_device_read(path_);
    ASSERT_TRUE(dev.ok()) << dev.error();
    EXPECT_EQ(dev->length, 1000u);
    EXPECT_EQ(dev->sector_size, 512u);
}

// Reads round up to whole sectors but never show the rounding; the end of the device shortens a read.
TEST_F(ImageFile, ReadAtResultsAndErrors) {
    auto dev = open_device_read(path_);
    ASSERT_TRUE(dev.ok());
    struct Case {
        uint64_t offset, count;
        std::string want;   // bytes expected, when the read succeeds
        std::string error;  // the error text otherwise
    };
    const Case cases[] = {
        {0, 1000, content_.substr(0, 1000), ""},
        {512, 1000, content_.substr(512), ""},
        {0, 1, content_.substr(0, 1), ""},
        {512, 100, content_.substr(512, 100), ""},
        {100, 5000, content_.substr(100), ""},
        {1000, 1, "", "卡上第 1000 字节处读不到数据：已经到了卡的末尾，或者卡已经被拔出"},
        {4096, 512, "", "卡上第 4096 字节处读不到数据：已经到了卡的末尾，或者卡已经被拔出"},
        {0, 0, "", "卡上第 0 字节处读不到数据：已经到了卡的末尾，或者卡已经被拔出"},
        {9223372036854775808ull, 512, "", "卡上第 9223372036854775808 字节处读不到数据：这个位置超出了能读的范围 (os error 22)"},
        // A size read from a hostile partition table never becomes a giant allocation.
        {0, 1ull << 40, "", "卡上第 0 字节处读不到数据：要读的长度不对（记录可能有误） (os error 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " count " << c.count);
        auto r = read_at(*dev, dev->sector_size, c.offset, c.count);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(as_text(*r), c.want);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }

        // The buffer-reusing variant gives the same bytes and errors, whatever its piece size.
        for (size_t piece : {512u, 1536u, 65536u}) {
            std::vector<uint8_t> buffer(piece);
            std::string got;
            auto n = salvor::read_at_each(*dev, dev->sector_size, c.offset, c.count, buffer,
                                          [&](std::span<const uint8_t> b) { got.append(b.begin(), b.end()); });
            if (c.error.empty()) {
                ASSERT_TRUE(n.ok()) << n.error();
                EXPECT_EQ(*n, got.size());
                EXPECT_EQ(got, c.want) << "piece " << piece;
            } else {
                ASSERT_FALSE(n.ok());
                EXPECT_EQ(n.error(), c.error);
                EXPECT_TRUE(got.empty());
            }
        }
    }
}

TEST_F(ImageFile, ReadAtEachRefusesABufferSmallerThanASector) {
    auto dev = open_device_read(path_);
    ASSERT_TRUE(dev.ok());
    std::vector<uint8_t> buffer(100);
    auto r = salvor::read_at_each(*dev, 512, 0, 100, buffer, [](std::span<const uint8_t>) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "卡上第 0 字节处读不到数据：要读的长度不对（记录可能有误） (os error 22)");
}

TEST(OpenDeviceRead, ErrorsCarryThePathAndCode) {
    TempDir dir;
    const std::string missing = (dir / "no-such.img").string();
    auto r = open_device_read(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "读不到" + missing + "：找不到这个文件或设备。请确认这张卡或镜像文件还在，再试一次。 (os error 2)");

    // A folder is no device (and reading it would only fail later, less clearly).
    auto folder = open_device_read(dir.path().string());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "读不到" + dir.path().string() + "：这是一个文件夹，不是卡或镜像文件。 (os error 21)");

    // A drive number past the disk table is a missing drive, even beside a file that bears its name.
    const std::string drive = "\\\\.\\PhysicalDrive4294967295";
    testsupport::write_file(dir / drive, "not a disk");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto no_drive = open_device_read(drive);
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(no_drive.ok());
    // Her card gone: said as such, without the programs' name for the drive.
    EXPECT_EQ(no_drive.error(), "读不到这张卡：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。 (os error 2)");
}

// The desktop page tells "no rights" from "no card" by these words.
TEST(OpenDeviceRead, PermissionDeniedAsksForAdministratorRights) {
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir dir;
    const std::string image = (dir / "card.img").string();
    testsupport::write_file(image, std::string(4096, 'x'));
    std::filesystem::permissions(image, std::filesystem::perms::owner_read);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    // Root reads everything: the open is tried as an unprivileged user in a child process.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fds[0]);
        if (setuid(65534) != 0) _exit(2);
        auto r = open_device_read(image);
        const std::string text = r.ok() ? "opened" : r.error();
        (void)!write(pipe_fds[1], text.data(), text.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, "读不到" + image + "：没有读它的权限（需要管理员权限）。请在系统弹出的授权窗口里确认，再试一次。 (os error 13)");
}

TEST(OpenDeviceRead, AFifoOpensAtOnceWithLengthZero) {
    TempDir dir;
    const auto fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto r = open_device_read(fifo.string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->length, 0u);
}

TEST(SectorSize, OnlySizesFrom512To65536AreTaken) {
    const std::pair<uint64_t, uint32_t> cases[] = {
        {512, 512}, {4096, 4096}, {65536, 65536}, {0, 512}, {256, 512}, {511, 512}, {131072, 512}, {65537, 512},
    };
    for (auto [reported, want] : cases) EXPECT_EQ(platform::accepted_sector_size(reported), want) << reported;
}

// A real block device with 4096-byte logical sectors: the size and sector come from the device itself.
TEST(OpenDeviceRead, LoopDeviceWith4096ByteSectors) {
    SKIP_UNLESS(testsupport::why_no_loop());
    TempDir dir;
    const auto img = dir / "card4k.img";
    const std::string content = random_bytes(1 << 20, 11);
    testsupport::write_file(img, content);
    std::string dev_path =
        testsupport::sh("losetup --find --show --read-only --sector-size 4096 '" + img.string() + "'");
    dev_path = dev_path.substr(0, dev_path.find('\n'));
    struct Detach {
        std::string d;
        ~Detach() { testsupport::run({"losetup", "-d", d}); }
    } detach{dev_path};

    auto dev = open_device_read(dev_path);
    ASSERT_TRUE(dev.ok()) << dev.error();
    EXPECT_EQ(dev->length, content.size());
    EXPECT_EQ(dev->sector_size, 4096u);
    auto r = read_at(*dev, dev->sector_size, 8192, 100);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(as_text(*r), content.substr(8192, 100));
}

TEST(ExistingAncestor, WalksUpToTheNearestExistingName) {
    TempDir dir;
    const std::string root = dir.path().string();
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    struct Case {
        std::string path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {root, root},
        {root + "/a", root + "/a"},
        {root + "/a/b/c/d.jpg", root + "/a"},
        {root + "/x/y/", root},
        {root + "/dangling", root + "/dangling"},
        {"/no-such-top-folder-lumivor/a/b", "/"},
        {"no-such-relative-lumivor/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::existing_ancestor(c.path), c.want) << c.path;
}

// Measured at the nearest existing folder, and the same numbers the system reports for that volume.
TEST(VolumeFreeSpace, MatchesStatfsOfTheAncestor) {
    TempDir dir;
    auto space = salvor::volume_free_space((dir / "not/yet/made").string());
    ASSERT_TRUE(space.has_value());
    // The free figure is what an ordinary user may still fill: the blocks kept for root left out.
    std::istringstream in(testsupport::sh("stat -f -c '%b %a %S' '" + dir.path().string() + "'"));
    uint64_t blocks = 0, free_blocks = 0, block_size = 0;
    in >> blocks >> free_blocks >> block_size;
    EXPECT_EQ(space->total_bytes, blocks * block_size);
    // Other programs write meanwhile; the free figure may move a little.
    const double drift = static_cast<double>(space->free_bytes) - static_cast<double>(free_blocks * block_size);
    EXPECT_LT(std::abs(drift), 256.0 * 1024 * 1024);
    EXPECT_LE(space->free_bytes, space->total_bytes);

    EXPECT_FALSE(salvor::volume_free_space("no-such-relative-lumivor/x").has_value());
}

}  // namespace
