// The block size a scan names to PhotoRec: boot sectors of each file system, the partition a command
// picks, the command it gets, and real card images made by the standard formatters.
#include "engine/scan/blocksize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using salvor::choose_block_size;
using salvor::cluster_size_from_boot_sector;
using salvor::command_with_block_size;
using testsupport::sh;
using testsupport::TempDir;

std::vector<uint8_t> boot_sector(const std::string& oem, uint16_t bytes_per_sector, uint8_t per_cluster) {
    std::vector<uint8_t> s(512, 0);
    std::copy(oem.begin(), oem.end(), s.begin() + 3);
    s[11] = static_cast<uint8_t>(bytes_per_sector);
    s[12] = static_cast<uint8_t>(bytes_per_sector >> 8);
    s[13] = per_cluster;
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

std::vector<uint8_t> fat32(uint16_t bytes_per_sector, uint8_t per_cluster) {
    auto s = boot_sector("MSDOS5.0", bytes_per_sector, per_cluster);
    const std::string type = "FAT32   ";
    std::copy(type.begin(), type.end(), s.begin() + 82);
    return s;
}

std::vector<uint8_t> exfat(uint8_t sector_shift, uint8_t cluster_shift) {
    auto s = boot_sector("EXFAT   ", 0, 0);
    s[108] = sector_shift;
    s[109] = cluster_shift;
    return s;
}

TEST(BlockSize, ClusterSizeOfEachFileSystem) {
    struct Case {
        const char* what;
        std::vector<uint8_t> sector;
        std::optional<uint32_t> want;
    };
    const std::vector<Case> cases = {
        {"FAT32 8 x 512", fat32(512, 8), 4096},
        {"FAT32 64 x 512", fat32(512, 64), 32768},
        {"FAT32 4K sectors", fat32(4096, 1), 4096},
        {"FAT32 no sectors per cluster", fat32(512, 0), std::nullopt},
        {"FAT32 3 sectors per cluster", fat32(512, 3), std::nullopt},
        {"exFAT 512 x 2^8", exfat(9, 8), 131072},
        {"exFAT 4K x 2^0", exfat(12, 0), 4096},
        {"exFAT shift past 32 MiB", exfat(12, 14), std::nullopt},
        {"exFAT shift that would overflow", exfat(255, 255), std::nullopt},
        {"NTFS 8 x 512", boot_sector("NTFS    ", 512, 8), 4096},
        {"NTFS 2^(256-0xF4) x 512", boot_sector("NTFS    ", 512, 0xF4), 512u << 12},
        {"NTFS 0x81", boot_sector("NTFS    ", 512, 0x81), std::nullopt},
        {"no file system", boot_sector("GARBAGE!", 512, 8), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cluster_size_from_boot_sector(c.sector), c.want) << c.what;
    EXPECT_EQ(cluster_size_from_boot_sector(std::vector<uint8_t>(100, 0)), std::nullopt);
}

TEST(BlockSize, CommandNamesTheBlockSizeBeforeItsSearch) {
    struct Case {
        const char* command;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"search", "blocksize,4096,search"},
        {"2,search", "2,blocksize,4096,search"},
        {"partition_none,search,inter", "partition_none,blocksize,4096,search,inter"},
        {"fileopt,everything,enable,search", "fileopt,everything,enable,blocksize,4096,search"},
        // A size the command names already stands; a command that never searches is left alone.
        {"blocksize,512,search", "blocksize,512,search"},
        {"partition_none,255,blocksize,8192,search,status=ext2_off,99", "partition_none,255,blocksize,8192,search,status=ext2_off,99"},
        {"inter", "inter"},
        {"searching", "searching"},
    };
    for (const auto& c : cases) EXPECT_EQ(command_with_block_size(c.command, 4096), c.want) << c.command;
    EXPECT_EQ(salvor::command_block_size("a,blocksize,8192,search"), 8192u);
    EXPECT_EQ(salvor::command_block_size("search"), std::nullopt);
    EXPECT_EQ(salvor::command_partition("2,search"), 2u);
    EXPECT_EQ(salvor::command_partition("search"), std::nullopt);
    EXPECT_EQ(salvor::command_partition("0,search"), std::nullopt);
    EXPECT_EQ(salvor::command_partition("partition_i386,2,search"), 2u);
    EXPECT_EQ(salvor::command_table("partition_gpt,search"), "partition_gpt");
    EXPECT_EQ(salvor::command_table("2,search"), std::nullopt);

    // The table the engine read goes in front, only with the block size it measured there.
    const salvor::BlockSizeChoice gpt{4096, "", "partition_gpt"};
    EXPECT_EQ(salvor::command_for("search", gpt), "partition_gpt,blocksize,4096,search");
    EXPECT_EQ(salvor::command_for("2,search", gpt), "partition_gpt,2,blocksize,4096,search");
    EXPECT_EQ(salvor::command_for("blocksize,512,search", gpt), "blocksize,512,search");
    EXPECT_EQ(salvor::command_for("inter", gpt), "inter");
    EXPECT_EQ(salvor::command_for("search", salvor::BlockSizeChoice{512, "", ""}), "blocksize,512,search");
}

TEST(BlockSize, RealCardImages) {
    SKIP_UNLESS(testsupport::why_no_tool("mkfs.vfat"));
    SKIP_UNLESS(testsupport::why_no_tool("sfdisk"));
    TempDir t;
    const std::string plain = (t / "plain.img").string();
    sh("truncate -s 64M '" + plain + "' && mkfs.vfat -F 32 -s 2 '" + plain + "' >/dev/null");
    auto c = choose_block_size(plain, "search");
    EXPECT_EQ(c.bytes, 1024u);
    EXPECT_EQ(c.basis, "卡上 FAT32 的簇大小");

    // Two partitions with different clusters: the command's partition decides, the first by default.
    const std::string parted = (t / "parted.img").string();
    sh("truncate -s 200M '" + parted + "' && printf 'start=2048, size=100M, type=c\\nsize=80M, type=c\\n' | sfdisk -q '" +
       parted + "' && mkfs.vfat -F 32 -s 16 --offset 2048 '" + parted + "' 204800 >/dev/null" +
       " && mkfs.vfat -F 32 -s 1 --offset 206848 '" + parted + "' 163840 >/dev/null");
    c = choose_block_size(parted, "search");
    EXPECT_EQ(c.bytes, 8192u);
    EXPECT_EQ(c.basis, "第 1 个分区上 FAT32 的簇大小");
    EXPECT_EQ(c.table, "partition_i386");
    EXPECT_EQ(choose_block_size(parted, "2,search").bytes, 512u);
    EXPECT_EQ(choose_block_size(parted, "partition_i386,1,search").table, "");
    EXPECT_EQ(choose_block_size(parted, "5,search").basis, "卡上没有认得的文件系统，按扇区大小");

    // A GPT: PhotoRec is told to read it as one, since it reads a GPT whose checksums it finds wrong as
    // the plain MBR in front of it. A command naming another table than the card's gets no grid of the
    // engine's; nor does a GPT partition off its cluster grid, which such a PhotoRec would search from
    // the card's first sector.
    for (const auto& [start, bytes] : std::vector<std::pair<int, uint32_t>>{{2048, 4096}, {2049, 512}}) {
        const std::string gpt = (t / "gpt.img").string();
        sh("rm -f '" + gpt + "' && truncate -s 300M '" + gpt + "' && printf 'label: gpt\\nstart=" + std::to_string(start) +
           ", size=600000, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q '" + gpt +
           "' && mkfs.vfat -F 32 -s 8 --offset " + std::to_string(start) + " '" + gpt + "' 300000 >/dev/null");
        c = choose_block_size(gpt, "search");
        EXPECT_EQ(c.bytes, bytes) << start;
        EXPECT_EQ(c.table, bytes == 4096 ? "partition_gpt" : "") << start;
        EXPECT_EQ(c.basis, bytes == 4096 ? "第 1 个分区上 FAT32 的簇大小" : "第 1 个分区不在簇边界上起头，按扇区大小");
        EXPECT_EQ(choose_block_size(gpt, "partition_i386,search").basis, "命令串指定的分区表类型不是卡上的 GPT，按扇区大小");
    }

    // A raw image, and one PhotoRec cannot open either.
    const std::string raw = (t / "raw.img").string();
    sh("truncate -s 8M '" + raw + "'");
    c = choose_block_size(raw, "search");
    EXPECT_EQ(c.bytes, 512u);
    EXPECT_EQ(c.basis, "卡上没有认得的文件系统，按扇区大小");
    EXPECT_EQ(choose_block_size((t / "missing.img").string(), "search").bytes, 512u);
}

}  // namespace
