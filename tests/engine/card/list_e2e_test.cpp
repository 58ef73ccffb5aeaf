// `salvor list` against real block devices: card images attached read-only as loop devices, a
// mounted file system, and an unprivileged user.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "engine/card/session.h"
#include "platform/disks.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LoopDevice;
using testsupport::RunResult;
using testsupport::TempDir;

std::string drive(uint32_t n) { return "\\\\.\\PhysicalDrive" + std::to_string(n); }

// The block of disk `n` in the document, from its "number" line to its closing brace.
std::string disk_block(const std::string& doc, uint32_t n) {
    const std::string head = "      \"number\": " + std::to_string(n) + ",\n";
    size_t at = doc.find(head);
    if (at == std::string::npos) return {};
    return doc.substr(at, doc.find("\n    }", at) - at);
}

// `list --json`, `list` and optionally `hash` of the drive number `loop` has. Other tests attach and
// detach loop devices meanwhile; the number must hold still through them, and a run in which it did
// not, or named a device of another size, or (with `sha256`) hashed other bytes, is repeated and then
// fails.
struct Listing {
    uint32_t number = 0;
    RunResult json, text;
    std::optional<RunResult> hash;
};

Listing list_with(const LoopDevice& loop, uint64_t size, const std::string& sha256 = "") {
    for (int attempt = 0;; ++attempt) {
        auto before = platform::find_whole_disk(loop.device());
        if (!before) throw std::runtime_error("loop device not in the disk table: " + loop.device());
        Listing l;
        l.number = static_cast<uint32_t>(before->number);
        l.json = testsupport::salvor({"list", "--json"});
        l.text = testsupport::salvor({"list"});
        if (!sha256.empty()) l.hash = testsupport::salvor({"hash", "--device", drive(l.number)});
        auto after = platform::find_whole_disk(loop.device());
        const bool steady = after && after->number == before->number &&
                            disk_block(l.json.out, l.number).find("\"size\": " + std::to_string(size) + ",") !=
                                std::string::npos &&
                            (sha256.empty() || l.hash->out.find(sha256) != std::string::npos);
        if (steady) return l;
        if (attempt == 4) {
            std::string table;
            for (const auto& d : platform::whole_disks()) table += fmt::format(" {}={}", d.number, d.name);
            ADD_FAILURE() << "no steady listing of " << loop.device() << " (" << size << " bytes) as "
                          << drive(l.number) << "; disk table now:" << table;
            return l;
        }
    }
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// python3 accepts the document, and every object's keys stand in the document's fixed order.
void expect_valid_document(const std::string& doc) {
    if (::access("/usr/bin/python3", X_OK) != 0) {
        ADD_FAILURE() << "needs /usr/bin/python3 (package python3) to check the document";
        return;
    }
    TempDir dir;
    testsupport::write_file(dir / "list.json", doc);
    RunResult tool = testsupport::run({"/usr/bin/python3", "-m", "json.tool", (dir / "list.json").string()});
    EXPECT_EQ(tool.exit_code, 0) << tool.err;
    RunResult keys = testsupport::run(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "out=[]\n"
         "def hook(p):\n"
         "    out.append(','.join(k for k,_ in p)); return dict(p)\n"
         "json.load(open(sys.argv[1]), object_pairs_hook=hook)\n"
         "print('\\n'.join(out))\n",
         (dir / "list.json").string()});
    ASSERT_EQ(keys.exit_code, 0) << keys.err;
    const std::set<std::string> orders = {
        "tool,kind,generated_at,elevated,disks,volumes",
        "number,size,sector_size,vendor,model,bus_type,is_removable,is_system,smart,media,partitions,dev,fingerprint,in_use",
        "index,start_lba,sectors,fs,label,letter,type,mount_point",
        "letter,disk_number,starting_offset,fs,label,total_bytes,free_bytes,drive_type,root",
    };
    for (const auto& line : lines_with(keys.out, ""))
        if (!line.empty()) {
            EXPECT_TRUE(orders.count(line)) << "keys out of order: " << line;
        }
    EXPECT_TRUE(doc.ends_with("}\n") && !doc.ends_with("\n}\n\n"));
}

std::string card_image(const TempDir& dir) {
    const auto img = dir / "card.img";
    testsupport::sh("truncate -s 64M " + img.string() + " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " +
                    img.string() + " && mkfs.vfat -F 32 -n CARD --offset 2048 " + img.string() + " 64512 >/dev/null 2>&1");
    return img.string();
}

TEST(ListE2e, Fat32CardShowsItsPartitionAndHashesLikeSha256sum) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tool("sfdisk"));
    SKIP_UNLESS(testsupport::why_no_tool("mkfs.vfat"));
    TempDir dir;
    const std::string img = card_image(dir);
    const std::string expect = testsupport::sh("sha256sum " + img).substr(0, 64);
    LoopDevice loop(img);
    const Listing l = list_with(loop, 64 << 20, expect);

    EXPECT_EQ(l.json.exit_code, 0);
    const std::string block = disk_block(l.json.out, l.number);
    ASSERT_FALSE(block.empty()) << l.json.out;
    EXPECT_NE(block.find("\"size\": 67108864,\n      \"sector_size\": 512,"), std::string::npos) << block;
    EXPECT_NE(block.find("        {\"index\": 1, \"start_lba\": 2048, \"sectors\": 129024, \"fs\": \"FAT32\", "
                         "\"label\": \"CARD\", \"letter\": null, \"type\": \"FAT32 LBA (0x0C)\", \"mount_point\": null}\n      ],\n"
                         "      \"dev\": \"" + loop.device() + "\",\n"
                         "      \"fingerprint\": \"" + salvor::identify_device(loop.device())->fingerprint + "\",\n"
                         "      \"in_use\": null"),
              std::string::npos)
        << block;
    EXPECT_NE(block.find("\"is_system\": false"), std::string::npos);
    EXPECT_TRUE(lines_with(l.json.err, drive(l.number) + " ").empty()) << l.json.err;
    expect_valid_document(l.json.out);

    EXPECT_EQ(l.text.exit_code, 0);
    const std::string head = "物理磁盘 " + std::to_string(l.number) + "  64.0 MB  扇区 512  (" + drive(l.number) + ")\n";
    const size_t at = l.text.out.find(head);
    ASSERT_NE(at, std::string::npos) << l.text.out;
    EXPECT_EQ(l.text.out.substr(at + head.size(), l.text.out.find('\n', at + head.size()) + 1 - at - head.size()),
              "    ├ 分区1  起始 LBA 2048         容量 63.0 MB    文件系统 FAT32  卷标 CARD       盘符 -  类型 FAT32 LBA (0x0C)\n");

    ASSERT_TRUE(l.hash);
    EXPECT_EQ(l.hash->exit_code, 0) << l.hash->err;
    EXPECT_NE(l.hash->out.find("sha256 = " + expect + "\n"), std::string::npos) << l.hash->out;
}

// Many sticks, and cards formatted on a computer, carry their file system on the whole device without a
// partition table: one volume from sector 0 to the end, its label read although it is not mounted.
TEST(ListE2e, WholeDeviceFileSystemIsOneVolume) {
    SKIP_UNLESS(testsupport::why_no_loop());
    struct Case {
        const char* tool;
        const char* format;  // run on the image's path
        const char* fs;
        const char* label;
    } cases[] = {
        {"mkfs.vfat", "mkfs.vfat -F 32 -n TRIP2024", "FAT32", "TRIP2024"},
        {"mkfs.exfat", "mkfs.exfat -L '旅行 2024'", "exFAT", "旅行 2024"},
        // No boot sector names it; libblkid does.
        {"mkfs.ext4", "mkfs.ext4 -q -L 'CAM EXT'", "ext4", "CAM EXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fs);
        SKIP_UNLESS(testsupport::why_no_tool(c.tool));
        TempDir dir;
        const auto img = (dir / "stick.img").string();
        testsupport::sh("truncate -s 64M " + img + " && " + c.format + " " + img + " >/dev/null 2>&1");
        LoopDevice loop(img);
        const Listing l = list_with(loop, 64 << 20);
        EXPECT_NE(disk_block(l.json.out, l.number)
                      .find(fmt::format("\"partitions\": [\n        {{\"index\": 1, \"start_lba\": 0, \"sectors\": 131072, "
                                        "\"fs\": \"{}\", \"label\": \"{}\", \"letter\": null, \"type\": \"整盘（无分区表）\", \"mount_point\": null}}\n      ]",
                                        c.fs, c.label)),
                  std::string::npos)
            << disk_block(l.json.out, l.number);
        EXPECT_TRUE(lines_with(l.json.err, drive(l.number) + " ").empty()) << l.json.err;
        expect_valid_document(l.json.out);
        EXPECT_EQ(lines_with(l.text.out, fmt::format("卷标 {}", c.label)).size(), 1u) << l.text.out;
    }
}

TEST(ListE2e, GptNamesAndUnnamedBasicData) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tool("sgdisk"));
    TempDir dir;
    const auto img = (dir / "gpt.img").string();
    testsupport::sh("truncate -s 48M " + img + " && sgdisk -n 1:2048:+20M -t 1:0700 -c '1:Photos 相机' -n 2:0:+10M -t 2:0700 " +
                    img + " >/dev/null");
    LoopDevice loop(img);
    const Listing l = list_with(loop, 48 << 20);
    const std::string block = disk_block(l.json.out, l.number);
    EXPECT_NE(block.find("{\"index\": 1, \"start_lba\": 2048, \"sectors\": 40960, \"fs\": \"\", \"label\": \"\", "
                         "\"letter\": null, \"type\": \"GPT:Photos 相机\", \"mount_point\": null},\n"),
              std::string::npos)
        << block;
    EXPECT_NE(block.find("{\"index\": 2, \"start_lba\": 43008, \"sectors\": 20480, \"fs\": \"\", \"label\": \"\", "
                         "\"letter\": null, \"type\": \"GPT:基本数据\", \"mount_point\": null}\n"),
              std::string::npos)
        << block;
    expect_valid_document(l.json.out);
    EXPECT_NE(l.text.out.find("盘符 -  类型 GPT:基本数据\n"), std::string::npos);
}

// Bytes of a hostile image: a protective MBR and, where given, a GPT header.
std::string hostile(bool efi_part, uint32_t count, uint32_t entry_size, size_t size) {
    std::string img(size, '\0');
    img[446 + 4] = '\xEE';
    img[446 + 8] = 1;
    img[446 + 12] = '\xFF';
    img[510] = '\x55';
    img[511] = '\xAA';
    if (efi_part) {
        std::memcpy(&img[512], "EFI PART", 8);
        img[512 + 72] = 2;
        std::memcpy(&img[512 + 80], &count, 4);  // little-endian host
        std::memcpy(&img[512 + 84], &entry_size, 4);
    }
    return img;
}

// A bad table costs its disk the partitions and one warning line; the listing goes on and exits 0.
TEST(ListE2e, HostileTablesLoseOnlyTheirPartitions) {
    SKIP_UNLESS(testsupport::why_no_loop());
    struct Case {
        const char* what;
        std::string image;
        std::string error;
    } cases[] = {
        {"protective MBR without EFI PART", hostile(false, 0, 0, (1 << 20) + 512), "GPT 头签名不匹配"},
        {"absurd entry size", hostile(true, 512, 0xFFFFFFFF, (1 << 20) + 1024), "GPT 分区表参数异常"},
        {"absurd entry count", hostile(true, 100000, 128, (1 << 20) + 1536), "GPT 分区表参数异常"},
        {"image ends before the entry array", hostile(true, 128, 128, 1024), "卡上第 1024 字节处读不到数据：已经到了卡的末尾，或者卡已经被拔出"},
        {"no table at all", std::string((1 << 20) + 2048, '\0'), "无 MBR 签名"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        testsupport::write_file(dir / "bad.img", c.image);
        LoopDevice loop(dir / "bad.img");
        const Listing l = list_with(loop, c.image.size());
        const std::string warning = "  [warn] 解析 " + drive(l.number) + " 分区表失败: " + c.error;
        EXPECT_EQ(l.text.exit_code, 0);
        EXPECT_EQ(lines_with(l.text.err, drive(l.number) + " "), std::vector<std::string>{warning}) << l.text.err;
        EXPECT_EQ(lines_with(l.json.err, drive(l.number) + " "), std::vector<std::string>{warning}) << l.json.err;
        EXPECT_NE(l.text.out.find(fmt::format("({})\n    （无分区表 / 未分区）\n", drive(l.number))), std::string::npos)
            << l.text.out;
        EXPECT_NE(disk_block(l.json.out, l.number).find("\"partitions\": [\n      ]"), std::string::npos);
        expect_valid_document(l.json.out);
    }
}

TEST(ListE2e, UnknownWordsAroundJsonChangeNothing) {
    auto comparable = [](std::string doc) {
        const size_t at = doc.find("\"generated_at\": \"");
        if (at != std::string::npos) doc.erase(at, doc.find('\n', at) - at);
        // Free space of mounted volumes moves while other tests write.
        std::string out;
        for (const auto& line : lines_with(doc, "")) out += line.substr(0, line.find("\"total_bytes\"")) + "\n";
        return out;
    };
    // Other tests attach and detach loop devices meanwhile; one quiet moment is enough.
    std::string plain, wordy;
    for (int attempt = 0; attempt < 5; ++attempt) {
        RunResult a = testsupport::salvor({"list", "--json"});
        RunResult b = testsupport::salvor({"list", "--verbose", "--json", "x"});
        EXPECT_EQ(b.exit_code, 0);
        plain = comparable(a.out);
        wordy = comparable(b.out);
        if (plain == wordy) break;
    }
    EXPECT_EQ(wordy, plain);
}

// The root file system is C and its disk the system disk; a mounted file system gets the next free
// letter with its disk number, offset, label and sizes.
TEST(ListE2e, MountedFileSystemsAreVolumes) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tool("mkfs.ext4"));
    TempDir dir;
    const auto img = (dir / "cam.img").string();
    const auto point = dir / "mnt";
    testsupport::sh("truncate -s 40M " + img + " && mkfs.ext4 -q -L '相机 A' " + img);
    LoopDevice loop(img);
    const testsupport::Mounted mounted(loop.device(), point, "ext4", "ro");
    if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount an ext4 loop device here: " << mounted.error();

    const Listing l = list_with(loop, 40 << 20);
    const auto volumes = lines_with(l.json.out, "\"root\": ");
    ASSERT_FALSE(volumes.empty());
    EXPECT_TRUE(volumes.front().starts_with("    {\"letter\": \"C\", ")) << volumes.front();
    EXPECT_TRUE(volumes.front().ends_with("\"root\": \"/\"},") || volumes.front().ends_with("\"root\": \"/\"}"));
    const auto mine = lines_with(l.json.out, "\"root\": \"" + point.string() + "\"");
    ASSERT_EQ(mine.size(), 1u) << l.json.out;
    EXPECT_NE(mine[0].find("\"disk_number\": " + std::to_string(l.number) +
                           ", \"starting_offset\": 0, \"fs\": \"ext4\", \"label\": \"相机 A\", \"total_bytes\": "),
              std::string::npos)
        << mine[0];
    EXPECT_EQ(mine[0].find("\"letter\": \"C\""), std::string::npos);
    EXPECT_EQ(mine[0].find("\"total_bytes\": 0,"), std::string::npos);
    EXPECT_NE(mine[0].find("\"drive_type\": 3"), std::string::npos);
    expect_valid_document(l.json.out);

    // The whole loop device holds the file system: its disk is that one volume, with its letter, not a
    // disk the computer cannot read.
    const std::string own = disk_block(l.json.out, l.number);
    EXPECT_NE(own.find("\"is_system\": false"), std::string::npos);
    EXPECT_NE(own.find("{\"index\": 1, \"start_lba\": 0, \"sectors\": 81920, \"fs\": \"ext4\", \"label\": \"相机 A\", "
                         "\"letter\": \"" + mine[0].substr(16, 1) + "\", \"type\": \"整盘（无分区表）\", "
                         "\"mount_point\": \"" + point.string() + "\"}"),
              std::string::npos)
        << own;
    // The names the user knows it by: its block device and where it is mounted.
    EXPECT_NE(own.find("\"dev\": \"" + loop.device() + "\""), std::string::npos) << own;
    // When the system disk can be opened, it is the one that holds C.
    const std::string c_line = volumes.front();
    const size_t dn = c_line.find("\"disk_number\": ");
    if (c_line.compare(dn, 19, "\"disk_number\": null") != 0) {
        const uint32_t system = static_cast<uint32_t>(std::stoul(c_line.substr(dn + 15)));
        const std::string block = disk_block(l.json.out, system);
        if (!block.empty()) {
            EXPECT_NE(block.find("\"is_system\": true"), std::string::npos) << block;
        }
    }

    const auto text = lines_with(l.text.out, "挂载点 " + point.string());
    ASSERT_EQ(text.size(), 1u) << l.text.out;
    EXPECT_NE(text[0].find(":  ext4     卷标 相机 A         总容量 "), std::string::npos) << text[0];
    EXPECT_NE(text[0].find("物理磁盘 " + std::to_string(l.number) + "  起始偏移 0  挂载点 "), std::string::npos);
}

// Save places through FUSE, listed elevated for her as her window lists them: exFAT through exfat-fuse
// and NTFS through ntfs-3g are each named as they are, on their disk; and so they are listed by her
// alone, where neither the superblock nor udev's records can be read. Her own FUSE volume whose
// source text is /dev/shm/loopN, beside the attached /dev/loopN over a file only root may read, is no
// volume of that disk: nothing of that disk (its label) is read for it.
TEST(ListE2e, FuseVolumesAreWhatTheyAre) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tools({"mkfs.exfat", "mount.exfat-fuse", "mkntfs", "ntfs-3g", "setpriv"}));
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const auto q = [](const fs::path& p) { return testsupport::q(p); };
    const bool she_runs_salvor =
        testsupport::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", SALVOR_BIN}).exit_code == 0;
    struct Case {
        std::string name, make, type, fs, label;
    };
    for (const Case& c : std::vector<Case>{
             {"exfat", "mkfs.exfat -L 'EX SAVE' {} >/dev/null", "exfat-fuse", "exFAT", "EX SAVE"},
             {"ntfs", "mkntfs -q -F -f -L 'NT SAVE' {} >/dev/null", "ntfs-3g", "NTFS", "NT SAVE"},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path img = dir / (c.name + ".img");
        testsupport::sh("truncate -s 32M " + q(img) + " && " + fmt::format(fmt::runtime(c.make), q(img)));
        const LoopDevice loop(img, {});
        const fs::path point = dir / c.name;
        const testsupport::Mounted mounted(loop.device(), point, c.type);
        ASSERT_EQ(mounted.error(), "");
        const auto disk = platform::find_whole_disk(loop.device());
        ASSERT_TRUE(disk);
        const RunResult list = testsupport::salvor({"list", "--json"}, testsupport::kElevatedFor);
        const auto mine = lines_with(list.out, "\"root\": \"" + point.string() + "\"");
        ASSERT_EQ(mine.size(), 1u) << list.out;
        EXPECT_NE(mine[0].find(fmt::format("\"disk_number\": {}, \"starting_offset\": 0, \"fs\": \"{}\", \"label\": \"{}\"",
                                           disk->number, c.fs, c.label)),
                  std::string::npos)
            << mine[0];
        if (!she_runs_salvor) continue;
        const RunResult hers =
            testsupport::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SALVOR_BIN, "list", "--json"});
        const auto seen = lines_with(hers.out, "\"root\": \"" + point.string() + "\"");
        ASSERT_EQ(seen.size(), 1u) << hers.out;
        EXPECT_NE(seen[0].find("\"fs\": \"" + c.fs + "\""), std::string::npos) << seen[0];
    }

    fs::create_directories(dir / "root-only");
    fs::permissions(dir / "root-only", fs::perms::owner_all);
    const fs::path roots = dir / "root-only" / "disk.img";
    testsupport::sh("truncate -s 32M " + q(roots) + " && mkfs.exfat -L 'ROOTS OWN' " + q(roots) + " >/dev/null");
    const LoopDevice over_roots(roots);
    const fs::path shm = fs::path("/dev/shm") / fs::path(over_roots.device()).filename();
    ASSERT_FALSE(fs::exists(shm)) << shm;
    const fs::path point = dir / "hers";
    fs::create_directories(point);
    testsupport::sh("truncate -s 32M " + q(shm) + " && mkntfs -q -F -f -L HERS " + q(shm) + " >/dev/null && chown 65534:65534 " +
                    q(shm) + " " + q(point));
    struct Gone {
        fs::path shm, point;
        ~Gone() {
            testsupport::run({"umount", point.string()});
            std::error_code ec;
            fs::remove(shm, ec);
        }
    } gone{shm, point};
    const RunResult mounted = testsupport::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ntfs-3g",
                                                shm.string(), point.string()});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const auto disk = platform::find_whole_disk(over_roots.device());
    ASSERT_TRUE(disk);
    const RunResult list = testsupport::salvor({"list", "--json"}, testsupport::kElevatedFor);
    EXPECT_EQ(list.out.find("ROOTS OWN"), std::string::npos) << list.out;
    for (const auto& line : lines_with(list.out, "\"root\": \"" + point.string() + "\""))
        EXPECT_EQ(line.find(fmt::format("\"disk_number\": {},", disk->number)), std::string::npos) << line;
}

// An exFAT volume whose FUSE daemon stopped (as a stuck network or FUSE mount is) answers nothing, ever.
// The list, elevated for her or hers alone, is still delivered while it stays stopped, with a card
// attached beside it, and names that volume as one that answers no query: its mount point and disk, and
// no file system, label or sizes. The volume is mounted in a mount namespace of the test's own, where the lists run:
// nobody else's list on this machine meets it.
TEST(ListE2e, AVolumeThatNeverAnswersHoldsNoListBack) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tools({"mkfs.exfat", "mount.exfat-fuse", "unshare", "mountpoint", "setpriv"}));
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    LoopDevice card(card_image(dir));
    const fs::path img = dir / "stuck.img", point = dir / "stuck";
    testsupport::sh("truncate -s 32M " + testsupport::q(img) + " && mkfs.exfat -L STUCK " + testsupport::q(img) +
                    " >/dev/null");
    fs::create_directories(point);
    const LoopDevice stuck(img, {});
    const auto stuck_disk = platform::find_whole_disk(stuck.device());
    ASSERT_TRUE(stuck_disk);
    const bool she_runs_salvor =
        testsupport::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", SALVOR_BIN}).exit_code == 0;
    // The daemon stays stopped until the end: a list that waits on the volume never comes back, and is
    // killed at 60 s.
    const std::string script = R"(
        mount.exfat-fuse -d "$1" "$2" >/dev/null 2>&1 &
        daemon=$!
        trap 'kill -CONT $daemon; umount -l "$2"; kill $daemon; wait' EXIT
        for i in $(seq 100); do mountpoint -q "$2" && break; sleep 0.1; done
        mountpoint -q "$2" || exit 97
        kill -STOP $daemon
        for who in elevated hers; do
            [ $who = hers ] && [ "$4" = no ] && continue
            if [ $who = elevated ]; then
                PKEXEC_UID=65534 timeout -s KILL 60 "$3" list --json >"$5/$who.json"
            else
                timeout -s KILL 60 setpriv --reuid=65534 --regid=65534 --clear-groups "$3" list --json >"$5/$who.json"
            fi
        done
    )";
    const RunResult ran = testsupport::run({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                            stuck.device(), point.string(), SALVOR_BIN, she_runs_salvor ? "yes" : "no",
                                            dir.path().string()});
    ASSERT_NE(ran.exit_code, 97) << "exfat-fuse did not mount " << stuck.device() << ran.err;
    const auto card_disk = platform::find_whole_disk(card.device());
    ASSERT_TRUE(card_disk);
    for (const std::string who : {"elevated", "hers"}) {
        if (who == "hers" && !she_runs_salvor) continue;
        SCOPED_TRACE(who);
        const std::string doc = testsupport::read_file(dir / (who + ".json"));
        ASSERT_TRUE(doc.ends_with("}\n")) << doc;
        const auto mine = lines_with(doc, "\"root\": \"" + point.string() + "\"");
        ASSERT_EQ(mine.size(), 1u) << doc;
        EXPECT_NE(mine[0].find(fmt::format("\"disk_number\": {}, \"starting_offset\": 0, \"fs\": \"\", \"label\": \"\", "
                                           "\"total_bytes\": 0, \"free_bytes\": 0,",
                                           stuck_disk->number)),
                  std::string::npos)
            << mine[0];
        // The other volumes answered: the system's own has its sizes.
        const auto system = lines_with(doc, "\"root\": \"/\"");
        ASSERT_EQ(system.size(), 1u) << doc;
        EXPECT_EQ(system[0].find("\"total_bytes\": 0,"), std::string::npos) << system[0];
        if (who == "elevated") {
            EXPECT_NE(disk_block(doc, card_disk->number).find("\"fs\": \"FAT32\", \"label\": \"CARD\""), std::string::npos)
                << doc;
        }
    }
}

// A disk whose reads never return (a card reader stuck in I/O) answers nothing, ever: here a loop device
// over a file of an NTFS volume whose FUSE daemon stopped, the file read past every cache; and a second
// such disk with an ext4 volume mounted from it. The list, as root and elevated for her, is still delivered
// while both stay stuck, with the card attached beside it; it names the stuck disk as one that did not
// answer (no partitions, no fingerprint) and the mounted volume as one that answers no query. The NTFS
// volume is mounted in a mount namespace of the test's own and the lists run outside it, in one where the
// ext4 volume is mounted (nobody else's list on this machine meets it); a watch wakes the daemon after
// 150 s whatever happens, so that no stuck device outlives the test.
TEST(ListE2e, ADiskStuckInIoHoldsNoListBack) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tools(
        {"mkntfs", "ntfs-3g", "mkfs.ext4", "unshare", "nsenter", "mountpoint", "losetup", "blockdev"}));
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    LoopDevice card(card_image(dir));
    const fs::path img = dir / "volume.img", point = dir / "volume", mounted_point = dir / "ext4";
    testsupport::sh("truncate -s 64M " + testsupport::q(img) + " && mkntfs -q -F -f " + testsupport::q(img) + " >/dev/null 2>&1");
    fs::create_directories(point);
    fs::create_directories(mounted_point);
    // Each list runs in the namespace the holder keeps; whether the probe read still hangs once it came
    // back is written beside its answer.
    const std::string script = R"(
        ntfs-3g -o no_detach "$1" "$2" >/dev/null 2>&1 &
        daemon=$!
        loop= mounted= holder= watch=
        trap 'kill -CONT $daemon; [ -n "$watch" ] && kill $watch; [ -n "$holder" ] && kill $holder
              [ -n "$loop" ] && losetup -d $loop; [ -n "$mounted" ] && losetup -d $mounted
              umount -l "$2"; kill $daemon; wait' EXIT
        for i in $(seq 100); do mountpoint -q "$2" && break; sleep 0.1; done
        mountpoint -q "$2" || exit 97
        truncate -s 16M "$2/disk.img" "$2/mounted.img" || exit 96
        mkfs.ext4 -q -L STUCK "$2/mounted.img" || exit 96
        loop=$(losetup --find --show --read-only --direct-io=on "$2/disk.img") || exit 96
        mounted=$(losetup --find --show --read-only --direct-io=on "$2/mounted.img") || exit 96
        echo "$loop" >"$4/loop"
        udevadm settle -t 10 2>/dev/null
        nsenter --mount=/proc/$PPID/ns/mnt unshare --mount --propagation private \
            sh -c 'mount -o ro "$1" "$2" && echo $$ >"$3/holder" && exec sleep 600' sh "$mounted" "$5" "$4" &
        holder=$!
        for i in $(seq 100); do [ -s "$4/holder" ] && break; sleep 0.1; done
        [ -s "$4/holder" ] || exit 95
        lists=/proc/$(cat "$4/holder")/ns/mnt
        dd if="$2/disk.img" iflag=nocache count=0 status=none
        (sleep 150; kill -CONT $daemon) >/dev/null 2>&1 &
        watch=$!
        kill -STOP $daemon
        blockdev --flushbufs "$loop"
        blockdev --flushbufs "$mounted"
        dd if="$loop" of=/dev/null bs=4096 count=1 status=none &
        probe=$!
        sleep 1
        kill -0 $probe 2>/dev/null && echo stuck >"$4/stuck"
        for who in elevated root; do
            if [ $who = elevated ]; then
                PKEXEC_UID=65534 timeout -s KILL 60 nsenter --mount=$lists "$3" list --json >"$4/$who.json" 2>"$4/$who.err"
            else
                timeout -s KILL 60 nsenter --mount=$lists "$3" list --json >"$4/$who.json" 2>"$4/$who.err"
            fi
            kill -0 $probe 2>/dev/null && echo stuck >"$4/$who.stuck"
        done
    )";
    const RunResult ran = testsupport::run({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                            img.string(), point.string(), SALVOR_BIN, dir.path().string(),
                                            mounted_point.string()});
    ASSERT_NE(ran.exit_code, 97) << "ntfs-3g did not mount " << img << ran.err;
    ASSERT_NE(ran.exit_code, 96) << "no loop device over the FUSE volume's file" << ran.err;
    ASSERT_NE(ran.exit_code, 95) << "the ext4 volume was not mounted" << ran.err;
    ASSERT_EQ(testsupport::read_file(dir / "stuck"), "stuck\n") << "reads of the loop device did not hang";
    std::string loop = testsupport::read_file(dir / "loop");
    loop = loop.substr(0, loop.find('\n'));
    const auto card_disk = platform::find_whole_disk(card.device());
    ASSERT_TRUE(card_disk);
    for (const std::string who : {"elevated", "root"}) {
        SCOPED_TRACE(who);
        const std::string doc = testsupport::read_file(dir / (who + ".json"));
        ASSERT_TRUE(doc.ends_with("}\n")) << doc;
        EXPECT_EQ(testsupport::read_file(dir / (who + ".stuck")), "stuck\n") << "the list waited for the disk";
        const auto volume = lines_with(doc, "\"root\": \"" + mounted_point.string() + "\"");
        ASSERT_EQ(volume.size(), 1u) << doc;
        EXPECT_NE(volume[0].find("\"fs\": \"\", \"label\": \"\", \"total_bytes\": 0, \"free_bytes\": 0,"), std::string::npos)
            << volume[0];
        EXPECT_NE(disk_block(doc, card_disk->number).find("\"fs\": \"FAT32\", \"label\": \"CARD\""), std::string::npos)
            << doc;
        // Elevated for her, a loop device over a file she cannot open (here: not even find) is listed unread.
        if (who == "elevated") {
            EXPECT_NE(doc.find("\"dev\": \"" + loop + "\",\n      \"fingerprint\": null,\n      \"in_use\": \"image\""),
                      std::string::npos)
                << doc;
            continue;
        }
        EXPECT_NE(doc.find("      \"partitions\": [\n      ],\n      \"dev\": \"" + loop +
                           "\",\n      \"fingerprint\": null,\n      \"in_use\": null\n"),
                  std::string::npos)
            << doc;
        const std::string err = testsupport::read_file(dir / (who + ".err"));
        EXPECT_NE(err.find("分区表失败: 磁盘没有响应\n"), std::string::npos) << err;
    }
}

// Without root no raw disk opens: the document says so quietly, the listing warns.
TEST(ListE2e, UnprivilegedUserSeesNoDisks) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tool("setpriv"));
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    auto nobody = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = as_nobody;
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv);
    };
    if (nobody({"test", "-x", SALVOR_BIN}).exit_code != 0)
        GTEST_SKIP() << "the unprivileged user cannot run " << SALVOR_BIN;
    TempDir dir;
    LoopDevice loop(card_image(dir));  // a card a root listing would show

    RunResult json = nobody({SALVOR_BIN, "list", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.err, "");
    EXPECT_NE(json.out.find("  \"elevated\": false,\n  \"disks\": [\n  ],\n  \"volumes\": [\n"), std::string::npos)
        << json.out;
    expect_valid_document(json.out);

    RunResult text = nobody({SALVOR_BIN, "list"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.err, "⚠ 当前不是管理员权限：裸盘枚举/扫描会失败或信息不全，请用管理员终端重试\n\n");
    EXPECT_TRUE(text.out.starts_with("== 物理磁盘枚举（管理员权限下执行）==\n未发现物理磁盘（需要管理员权限？）\n\n== 逻辑卷 ==\n"))
        << text.out;
}

}  // namespace
