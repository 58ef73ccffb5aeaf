// Which card a session belongs to: device identity of image files and of the same image as a block
// device, and the refusal to keep sessions on the card being scanned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/card/session.h"
#include "platform/disks.h"
#include "tests/support.h"

using namespace salvor;
namespace fs = std::filesystem;
using testsupport::sh;
using testsupport::TempDir;

namespace {

// SHA-256 from the system's own tool, so the fingerprints are checked against an independent hash.
std::string sha256_of(const std::string& text) {
    return sh("printf '%s' '" + text + "' | sha256sum").substr(0, 64);
}

fs::path make_image(const TempDir& d, const std::string& name, const std::string& size,
                    const std::string& sfdisk_script = "") {
    const fs::path img = d / name;
    sh("truncate -s " + size + " '" + img.string() + "'");
    if (!sfdisk_script.empty()) sh("printf '" + sfdisk_script + "' | sfdisk -q '" + img.string() + "'");
    return img;
}

std::string expect_refused(const lumivor::Result<std::monostate>& r, const fs::path& root) {
    if (r) return "not refused: " + root.string();
    if (!r.error().starts_with("会话目录不能放在正在扫描的这张卡上：" + root.string() + "\n\n"))
        return "wrong message: " + r.error();
    return "";
}

}  // namespace

TEST(DiskNumber, OnlyTheTextAfterPhysicalDriveCounts) {
    struct Case {
        std::string path;
        std::optional<uint32_t> want;
    };
    const Case cases[] = {
        {"\\\\.\\PhysicalDrive1", 1},
        {"\\\\.\\PHYSICALDRIVE12", 12},
        {"/home/u/cards/physicaldrive3.img", 3},
        {"\\\\.\\PhysicalDrive", std::nullopt},
        {"\\\\.\\PhysicalDrive+1", std::nullopt},
        {"\\\\.\\PhysicalDrive4294967295", 4294967295u},
        {"\\\\.\\PhysicalDrive4294967296", std::nullopt},
        {"\\\\.\\PhysicalDrive007x", 7},
        {"physicaldrivex physicaldrive5", std::nullopt},  // the first occurrence decides
        {"/cards/card.img", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(disk_number_from_path(c.path), c.want) << c.path;
}

TEST(Identity, ImageFileRestsOnSizeAndLayout) {
    SKIP_UNLESS(testsupport::why_no_tool("sfdisk"));
    TempDir d;
    const fs::path img = make_image(d, "card.img", "64M",
                                    "label: dos\\nstart=2048, size=61440, type=c\\nstart=63488, type=1b\\n");
    auto id = identify_device(img.string());
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->device, img.string());
    EXPECT_EQ(id->device_kind, "image");
    EXPECT_EQ(id->disk_number, std::nullopt);
    EXPECT_EQ(id->device_bytes, 67108864u);
    EXPECT_EQ(id->fingerprint_basis, "layout");
    const std::string basis = "cap:67108864|ss:512|2048:61440:FAT32 LBA (0x0C)|63488:67584:type=0x1B";
    EXPECT_EQ(id->fingerprint, sha256_of(basis).substr(0, 8));
    EXPECT_EQ(id->disk_hash, "dk-" + sha256_of(std::string(kDiskHashDomain) + basis).substr(0, 16));

    // The same card read again is the same card; another layout of the same size is not.
    auto again = identify_device(img.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fingerprint, id->fingerprint);
    EXPECT_EQ(again->disk_hash, id->disk_hash);
    sh("printf 'label: dos\\nstart=4096, type=c\\n' | sfdisk -q '" + img.string() + "'");
    auto other = identify_device(img.string());
    ASSERT_TRUE(other);
    EXPECT_NE(other->fingerprint, id->fingerprint);
    EXPECT_NE(other->disk_hash, id->disk_hash);
}

TEST(Identity, ImageWithoutPartitionTableAndPathRules) {
    TempDir d;
    const fs::path blank = make_image(d, "blank.img", "1000");
    auto id = identify_device(blank.string());
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->fingerprint, sha256_of("cap:1000|ss:512").substr(0, 8));
    EXPECT_EQ(id->fingerprint_basis, "layout");

    // Only the text is examined: an ordinary file with the drive name in it counts as drive 3.
    const fs::path named = make_image(d, "physicaldrive3.img", "1000");
    auto phys = identify_device(named.string());
    ASSERT_TRUE(phys) << phys.error();
    EXPECT_EQ(phys->device_kind, "physical");
    EXPECT_EQ(phys->disk_number, 3u);
    EXPECT_EQ(phys->fingerprint, id->fingerprint);

    const fs::path empty = make_image(d, "empty.img", "0");
    auto zero = identify_device(empty.string());
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "读不出这张卡的容量（读卡器里可能没有插卡）。请把卡插好，再试一次。");

    const std::string missing = (d / "missing.img").string();
    auto none = identify_device(missing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "读不到" + missing + "：找不到这个文件或设备。请确认这张卡或镜像文件还在，再试一次。 (os error 2)");
}

TEST(Identity, LoopDeviceIsAPhysicalDriveWithTheImagesFingerprint) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tool("sfdisk"));
    TempDir d;
    const fs::path img = make_image(d, "card.img", "32M", "label: dos\\nstart=2048, type=c\\n");
    testsupport::LoopDevice loop(img);
    auto disk = platform::find_whole_disk(loop.device());
    ASSERT_TRUE(disk) << loop.device() << " is not in the disk table";

    auto file_id = identify_device(img.string());
    auto dev_id = identify_device(loop.device());
    const std::string drive = "\\\\.\\PhysicalDrive" + std::to_string(disk->number);
    auto drive_id = identify_device(drive);
    ASSERT_TRUE(file_id && dev_id && drive_id);

    EXPECT_EQ(dev_id->device, loop.device());
    EXPECT_EQ(dev_id->device_kind, "physical");
    EXPECT_EQ(dev_id->disk_number, static_cast<uint32_t>(disk->number));
    EXPECT_EQ(drive_id->disk_number, dev_id->disk_number);
    EXPECT_EQ(dev_id->device_bytes, file_id->device_bytes);
    // A loop device reports no serial, so it rests on the layout, which is the image's.
    EXPECT_EQ(dev_id->fingerprint_basis, "layout");
    EXPECT_EQ(dev_id->fingerprint, file_id->fingerprint);
    EXPECT_EQ(dev_id->disk_hash, file_id->disk_hash);
    EXPECT_EQ(drive_id->disk_hash, file_id->disk_hash);
}

TEST(SessionsRoot, RefusedOnTheCardItself) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tool("mkfs.ext2"));
    TempDir d;
    // A card formatted without a partition table: the file system is the whole device. (ext2 because
    // every kernel that runs these tests can mount it; the check does not look at the file system.)
    const fs::path img = make_image(d, "card.img", "16M");
    sh("mkfs.ext2 -q -F '" + img.string() + "'");
    testsupport::LoopDevice loop(img);
    const testsupport::Mounted mnt(loop.device(), d / "mnt", "", "ro");
    ASSERT_EQ(mnt.error(), "");
    auto card = identify_device(loop.device());
    ASSERT_TRUE(card) << card.error();

    for (const fs::path& root : {d / "mnt", d / "mnt" / "sessions" / "deeper", d / "mnt" / "."})
        EXPECT_EQ(expect_refused(check_sessions_root_off_card(root, *card), root), "");
    // The same card named as a drive.
    DeviceIdentity as_drive = *card;
    as_drive.device = "\\\\.\\PhysicalDrive" + std::to_string(*card->disk_number);
    EXPECT_EQ(expect_refused(check_sessions_root_off_card(d / "mnt" / "s", as_drive), d / "mnt" / "s"), "");

    // Elsewhere is fine; the card's image file is refused too, since the mounted file system lives in it.
    auto fine = check_sessions_root_off_card(d / "sessions", *card);
    EXPECT_TRUE(fine) << fine.error();
    auto image_card = identify_device(img.string());
    ASSERT_TRUE(image_card);
    EXPECT_EQ(expect_refused(check_sessions_root_off_card(d / "mnt" / "sessions", *image_card), d / "mnt" / "sessions"), "");
}

TEST(SessionsRoot, RefusedOnAPartitionOfTheCard) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tool("mkfs.ext2"));
    TempDir d;
    const fs::path img = make_image(d, "card.img", "32M", "label: dos\\nstart=2048, type=83\\n");
    sh("mkfs.ext2 -q -F -E offset=1048576 '" + img.string() + "' 30M");
    const testsupport::LoopDevice card_device(img, {"--read-only", "--partscan"});
    const std::string& loop = card_device.device();
    if (!fs::exists(loop + "p1")) GTEST_SKIP() << "the kernel here does not scan partitions of loop devices";

    const testsupport::Mounted mnt(loop + "p1", d / "mnt", "", "ro");
    ASSERT_EQ(mnt.error(), "");
    auto card = identify_device(loop);
    ASSERT_TRUE(card) << card.error();
    const fs::path root = d / "mnt" / "sessions";
    EXPECT_EQ(expect_refused(check_sessions_root_off_card(root, *card), root), "");
    EXPECT_TRUE(check_sessions_root_off_card(d / "sessions", *card));
}
