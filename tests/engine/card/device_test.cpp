// Partition tables (well-formed and hostile), boot-sector file systems, the system's disks and mounts
// read from a fixture tree, and the device-list document and text listing.
#include "base/utf8.h"
#include "engine/card/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/disks.h"
#include "platform/mounts.h"
#include "tests/support.h"

namespace {

using salvor::PartitionEntry;
using testsupport::TempDir;

// --- image builders -------------------------------------------------------------------------------

void put32(std::string& img, size_t at, uint32_t v) {
    // Low byte first, the byte order of MBR and GPT fields: 8192 (0x2000) goes in as 00 20 00 00.
    // The image must already reach `at + 4`, since indexing neither grows the string nor checks
    // the bound.
    for (int i = 0; i < 4; ++i) img[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& img, size_t at, uint64_t v) {
    put32(img, at, static_cast<uint32_t>(v));
    // The high half goes behind the low one, so the eight bytes together are again little-endian.
    put32(img, at + 4, static_cast<uint32_t>(v >> 32));
}

// The fields of a table entry that the builder sets; its other bytes stay zero.
struct MbrEntry {
    uint8_t type;
    uint32_t start;
    uint32_t count;
};

// Entries go in from byte 446, 16 bytes each, so at most four fit before the signature at 510.
// `size` must be at least 512. An entry {0x0C, 8192, 122880} puts the type at byte 450, the start
// at 454 and the count at 458.
std::string mbr_image(std::initializer_list<MbrEntry> entries, size_t size = 4096) {
    std::string img(size, '\0');
    size_t at = 446;
    for (const auto& e : entries) {
        img[at + 4] = static_cast<char>(e.type);
        put32(img, at + 8, e.start);
        put32(img, at + 12, e.count);
        at += 16;
    }
    img[510] = '\x55';
    img[511] = '\xAA';
    return img;
}

const uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
// Tests expect this one in the listing as plain hex in stored byte order (af3dc60f...), while an
// unnamed entry with kBasicData is expected under a readable name.
const uint8_t kLinuxData[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

// `last` is inclusive: 2048 to 43007 is 43007 - 2048 + 1 = 40960 sectors. Swapped bounds can be
// given on purpose, to build entries the parser has to skip.
struct GptEntry {
    const uint8_t* guid;  // nullptr: an unused slot
    uint64_t first;
    uint64_t last;
    std::u16string name;
};

// Protective MBR, header at LBA 1, entry array at `array_lba`.
std::string gpt_image(const std::vector<GptEntry>& entries, uint32_t count = 128, uint32_t entry_size = 128,
                      uint64_t array_lba = 2, uint32_t sector = 512) {
    std::string img = mbr_image({{0xEE, 1, 0xFFFFFFFF}}, 512);
    // Room for the whole array plus a spare sector, and never under 34 sectors. For the defaults
    // that is 512 * 3 + 128 * 128 = 17920 bytes. `size_t{count}` keeps the product from being
    // taken in 32 bits. Later writes are unchecked, so `entries` must not outnumber `count`.
    img.resize(std::max<size_t>(sector * (array_lba + 1) + size_t{count} * entry_size, sector * 34), '\0');
    // The header lies one sector in, so its place moves with `sector`; the field offsets 72, 80
    // and 84 are relative to that. No checksums are filled in, and the tests still expect these
    // tables to be accepted.
    std::memcpy(&img[sector], "EFI PART", 8);
    put64(img, sector + 72, array_lba);
    put32(img, sector + 80, count);
    put32(img, sector + 84, entry_size);
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = array_lba * sector + i * entry_size;
        // An unused slot keeps its zero type GUID but still gets bounds and a name, so only the
        // GUID can tell the parser to skip it.
        if (entries[i].guid) std::memcpy(&img[at], entries[i].guid, 16);
        put64(img, at + 32, entries[i].first);
        put64(img, at + 40, entries[i].last);
        // 36 UTF-16 units are 72 bytes, which from offset 56 end exactly at byte 128. One more
        // unit would spill into the next entry of a 128-byte array.
        for (size_t k = 0; k < entries[i].name.size() && k < 36; ++k) {
            img[at + 56 + 2 * k] = static_cast<char>(entries[i].name[k] & 0xFF);
            img[at + 57 + 2 * k] = static_cast<char>(entries[i].name[k] >> 8);
        }
    }
    return img;
}

// Goes through a real file and open_device_read, so the tests cover the same read path as a card.
// The partitions come back by value and outlive the temporary folder.
lumivor::Result<std::vector<PartitionEntry>> parse_bytes(const std::string& bytes, uint32_t sector = 512) {
    TempDir dir;
    testsupport::write_file(dir / "card.img", bytes);
    auto h = salvor::open_device_read((dir / "card.img").string());
    // The prefix keeps a failure to open apart from the parser's own messages, which the tests
    // compare word for word.
    if (!h) return lumivor::fail("open: " + h.error());
    return salvor::parse_partition_table(*h, sector);
}

// One "start+count type; " per partition, in table order. An empty table gives an empty string,
// and a single comparison checks count, order and content together.
std::string describe(const std::vector<PartitionEntry>& parts) {
    std::string out;
    for (const auto& p : parts) out += std::to_string(p.start_lba) + "+" + std::to_string(p.sectors) + " " + p.type + "; ";
    return out;
}

// --- partition tables ----------------------------------------------------------------------------

TEST(PartitionTable, MbrEntriesInTableOrder) {
    // In the third case, type 0 is skipped although its count is 5, and type 0x07 is skipped
    // because its count is 0, leaving two of four. The 32-bit case would print a negative number
    // if either field were read as signed.
    struct Case {
        const char* what;
        std::string image;
        std::string expect;
    } cases[] = {
        {"camera card", mbr_image({{0x0C, 8192, 122880}}), "8192+122880 FAT32 LBA (0x0C); "},
        {"unnamed type byte", mbr_image({{0x1B, 63, 100}}), "63+100 type=0x1B; "},
        {"empty slots and zero counts are skipped; extended is one entry",
         mbr_image({{0x00, 1, 5}, {0x07, 2048, 0}, {0x05, 4096, 8192}, {0xEF, 63, 1}}),
         "4096+8192 扩展分区 (0x05); 63+1 EFI 系统 (0xEF); "},
        {"32-bit start and count", mbr_image({{0x83, 0xFFFFFFFF, 0xFFFFFFFF}}),
         "4294967295+4294967295 Linux (0x83); "},
        {"no entries at all", mbr_image({}), ""},
    };
    for (const auto& c : cases) {
        auto parts = parse_bytes(c.image);
        ASSERT_TRUE(parts.ok()) << c.what << ": " << parts.error();
        EXPECT_EQ(describe(*parts), c.expect) << c.what;
        for (const auto& p : *parts) {
            // The table gives only place and type, so the rest must stay at its defaults. Even the
            // second of two partitions has index 0 here: the parser does not number them.
            EXPECT_EQ(p.index, 0u);
            EXPECT_TRUE(p.fs.empty() && p.label.empty() && !p.letter);
        }
    }
}

TEST(PartitionTable, GptEntriesNamesAndSkips) {
    std::u16string long_name(40, u'x');  // only 36 units are a name
    // Built in three steps because C++ does not allow a surrogate as a universal character name in
    // a literal. The half pair has no UTF-8 form and is expected back as U+FFFD, the bytes EF BF
    // BD.
    std::u16string lone_surrogate = u"a";
    lone_surrogate += static_cast<char16_t>(0xD800);
    lone_surrogate += u"b";
    const auto img = gpt_image({
        {kBasicData, 2048, 43007, u"Photos 相机"},
        {kBasicData, 43008, 63487, u""},
        {nullptr, 1, 2, u"unused"},
        {kLinuxData, 63488, 131038, u""},
        {kBasicData, 500, 499, u"backwards"},
        {kBasicData, 7, 7, long_name},
        {kBasicData, 8, 9, lone_surrogate},
        {kBasicData, 10, 11, u"\U0001F4F7cam"},
    });
    auto parts = parse_bytes(img);
    ASSERT_TRUE(parts.ok()) << parts.error();
    // Of eight entries six remain: the one without a GUID and the one whose last sector (499) lies
    // before its first (500) are gone. The camera sign takes two UTF-16 units and must come back
    // as one four-byte character. Literals are split after a hex escape because "\xB7cam" would
    // take the "ca" as further hex digits.
    EXPECT_EQ(describe(*parts),
              "2048+40960 GPT:Photos 相机; 43008+20480 GPT:基本数据; "
              "63488+67551 GPT:af3dc60f838472478e793d69d8477de4; 7+1 GPT:" + std::string(36, 'x') +
                  "; 8+2 GPT:a\xEF\xBF\xBD" "b; 10+2 GPT:\xF0\x9F\x93\xB7" "cam; ");
}

TEST(PartitionTable, GptUsesTheHeaderEntrySizeAndSectorSize) {
    // 256-byte entries; a 4096-byte sector puts the header at byte 4096 and the array at LBA 2 × 4096.
    auto img = gpt_image({{kBasicData, 6, 9, u"A"}, {kBasicData, 10, 20, u"B"}}, 4, 256, 2, 4096);
    // The second entry starts at 2 * 4096 + 256 = 8448. A parser stepping by a fixed 128 bytes
    // would find zeros at 8320 and lose it, and one using 512-byte sectors would miss the header.
    auto parts = parse_bytes(img, 4096);
    ASSERT_TRUE(parts.ok()) << parts.error();
    EXPECT_EQ(describe(*parts), "6+4 GPT:A; 10+11 GPT:B; ");
}

TEST(PartitionTable, HostileTablesFailWithTheirOwnMessage) {
    std::string no_efi = mbr_image({{0xEE, 1, 1000}}, 64 * 512);
    // 300 bytes are a short read and not a failed one, so the answer is a missing signature. Only
    // the empty image, where nothing at all can be read at byte 0, gives the read error.
    std::string half_sector = mbr_image({{0x0C, 2048, 100}}).substr(0, 300);
    std::string bad_signature = mbr_image({{0x0C, 2048, 100}});
    bad_signature[511] = '\x00';
    // Ends 60 bytes into the header: "EFI PART" is there, but the fields from offset 72 on are
    // not. A header that cannot be read whole is reported like one with a wrong signature.
    std::string header_cut = gpt_image({{kBasicData, 34, 100, u"x"}}).substr(0, 512 + 60);
    struct Case {
        const char* what;
        std::string image;
        std::string error;
    } cases[] = {
        {"empty image", "", "卡上第 0 字节处读不到数据：已经到了卡的末尾，或者卡已经被拔出"},
        {"shorter than a sector", half_sector, "无 MBR 签名"},
        {"no 55 AA", bad_signature, "无 MBR 签名"},
        {"protective MBR without EFI PART", no_efi, "GPT 头签名不匹配"},
        {"protective MBR and nothing after it", mbr_image({{0xEE, 1, 1000}}, 512), "卡上第 512 字节处读不到数据：已经到了卡的末尾，或者卡已经被拔出"},
        {"GPT header cut short", header_cut, "GPT 头签名不匹配"},
        {"no entries", gpt_image({}, 0), "GPT 分区表参数异常"},
        {"too many entries", gpt_image({}, 513), "GPT 分区表参数异常"},
        {"entries too small", gpt_image({}, 4, 64), "GPT 分区表参数异常"},
        {"array past the end", gpt_image({}, 128, 128, 1000).substr(0, 34 * 512), "卡上第 512000 字节处读不到数据：已经到了卡的末尾，或者卡已经被拔出"},
    };
    // Each message is compared whole, so a table refused for the wrong reason fails too. The array
    // at LBA 1000 must be reported at byte 1000 * 512 = 512000, which shows the offset comes from
    // the header.
    for (const auto& c : cases) {
        auto parts = parse_bytes(c.image);
        ASSERT_FALSE(parts.ok()) << c.what << ": " << describe(*parts);
        EXPECT_EQ(parts.error(), c.error) << c.what;
    }
}

// The header's entry count and size come from the card: their product must never become the size of
// one allocation, nor the array's LBA wrap around when turned into a byte offset.
TEST(PartitionTable, AbsurdGptArrayIsRefusedBeforeAnyRead) {
    // The last case is the wrap: 2^63 / 256 is 2^55, and times 512 that is 2^64, which is 0 in 64
    // bits. Unchecked, the parser would take the boot sector for the entry array.
    struct Case {
        const char* what;
        uint32_t count;
        uint32_t size;
        uint64_t lba;
    } cases[] = {
        {"4 GiB entries", 512, 0xFFFFFFFF, 2},
        {"one 8 MiB entry", 1, 8u << 20, 2},
        {"512 entries of 16 KiB", 512, 16384, 2},
        {"array LBA wraps", 128, 128, (1ull << 63) / 256},
    };
    for (const auto& c : cases) {
        // Built with one ordinary entry and patched afterwards, because gpt_image sizes its image
        // by count times entry size and would itself try to allocate the absurd array.
        std::string img = gpt_image({}, 1, 128);
        put32(img, 512 + 80, c.count);
        put32(img, 512 + 84, c.size);
        put64(img, 512 + 72, c.lba);
        auto parts = parse_bytes(img);
        ASSERT_FALSE(parts.ok()) << c.what;
        EXPECT_EQ(parts.error(), "GPT 分区表参数异常") << c.what;
    }
    // The largest array still accepted: 512 entries of 8 KiB (4 MiB), cut short by the image's end.
    std::string img = gpt_image({{kBasicData, 40, 41, u"first"}}, 512, 8192);
    // Keeps the header, the whole first entry and 100 bytes of the second. An array that runs off
    // the end is no error as long as some of it can be read; the entries that are whole count.
    img.resize(2 * 512 + 8192 + 100);
    auto parts = parse_bytes(img);
    ASSERT_TRUE(parts.ok()) << parts.error();
    EXPECT_EQ(describe(*parts), "40+2 GPT:first; ");
}

TEST(PartitionTable, ArrayCutShortKeepsOnlyWholeEntries) {
    std::string img = gpt_image({{kBasicData, 40, 41, u"one"}, {kBasicData, 50, 51, u"two"}}, 128);
    // 2 * 512 + 128 + 127 = 1279 bytes. The second entry still has its GUID and both bounds and
    // lacks only half of its last name unit, yet it must be dropped.
    img.resize(2 * 512 + 128 + 127);  // the second entry lacks its last byte
    auto parts = parse_bytes(img);
    ASSERT_TRUE(parts.ok()) << parts.error();
    EXPECT_EQ(describe(*parts), "40+2 GPT:one; ");
}

TEST(PartitionTable, UnreadableDeviceReturnsTheReadError) {
    // A descriptor every read of which fails (a folder: EISDIR).
    TempDir dir;
    salvor::DeviceHandle h;
    // The handle is filled by hand, without open_device_read, so that the failure comes from the
    // read itself and not from opening.
    h.fd.reset(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    ASSERT_TRUE(h.fd.valid());
    // With a length above zero, byte 0 counts as inside the device, so the expected text is the
    // system's reason (error 21) and not the one for the end of the card.
    h.length = 1 << 20;
    auto parts = salvor::parse_partition_table(h, 512);
    ASSERT_FALSE(parts.ok());
    EXPECT_EQ(parts.error(), "卡上第 0 字节处读不到数据：这是一个文件夹 (os error 21)");
}

// Random damage to a valid GPT and to random sectors never crashes or hangs the parser.
TEST(PartitionTable, RandomDamageNeverCrashes) {
    // A fixed seed makes a failing round repeatable. mt19937's sequence is set by the standard,
    // and the plain `%` avoids the distributions, whose results differ between libraries.
    std::mt19937 rng(20240601);
    const std::string good = gpt_image({{kBasicData, 34, 2000, u"card"}, {kLinuxData, 2001, 4000, u""}}, 16);
    TempDir dir;
    for (int round = 0; round < 300; ++round) {
        // Each round starts again from the good table, so damage does not pile up until every
        // image fails at the first check.
        std::string img = good;
        const int flips = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < flips; ++i) {
            // Mostly the header and the first entries, where the numbers live.
            const size_t at = (rng() % 4 == 0) ? rng() % img.size() : 446 + rng() % (3 * 512);
            img[at] = static_cast<char>(rng());
        }
        // Every tenth round also cuts the image, to anything from 0 to one byte less than its
        // size. This comes after the damage, whose positions need the full length.
        if (round % 10 == 0) img.resize(rng() % img.size());
        testsupport::write_file(dir / "fuzz.img", img);
        auto h = salvor::open_device_read((dir / "fuzz.img").string());
        ASSERT_TRUE(h.ok());
        auto parts = salvor::parse_partition_table(*h, 512);
        // Refusing a damaged table is as good as accepting it. An accepted one must keep to the
        // limit of 512 entries and give names that are valid UTF-8, whatever units the damage left
        // in them.
        if (parts.ok()) {
            EXPECT_LE(parts->size(), 512u);
            for (const auto& p : *parts) EXPECT_TRUE(lumivor::valid_utf8(p.type)) << p.type;
        }
    }
}

// --- file system from a boot sector ------------------------------------------------------------------

std::string boot_sector(const std::string& oem, const std::string& at54, const std::string& at82) {
    // Each field is at most 8 bytes, and as many bytes are replaced as are put in, so nothing
    // behind it shifts and the sector stays 512 long. No 55 AA is written: the answer must come
    // from these three places alone.
    std::string s(512, '\0');
    s.replace(3, std::min<size_t>(oem.size(), 8), oem.substr(0, 8));
    s.replace(54, std::min<size_t>(at54.size(), 8), at54.substr(0, 8));
    s.replace(82, std::min<size_t>(at82.size(), 8), at82.substr(0, 8));
    return s;
}

std::string fs_of(const std::string& sector) {
    return salvor::fs_from_boot_sector(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sector.data()), sector.size()));
}

TEST(BootSector, FileSystemByOemNameAndFatLabels) {
    // "FAT32" at byte 82 counts under any OEM name, but the label at 54 counts only under a known
    // one: FAT16 is found with MSWIN4.1 and not with CANON. A known OEM name with neither label
    // gives "FAT?". The label is taken as written, less its trailing blanks, hence "FATTY".
    struct Case {
        std::string oem, at54, at82, expect;
    } cases[] = {
        {"NTFS    ", "", "", "NTFS"},
        {"EXFAT   ", "", "", "exFAT"},
        {"exFAT   ", "", "", "exFAT"},
        {"MSDOS5.0", "", "FAT32   ", "FAT32"},
        {"MSWIN4.1", "FAT16   ", "", "FAT16"},
        {"mkfs.fat", "FAT12   ", "", "FAT12"},
        {"MSDOS5.0", "FAT     ", "", "FAT"},
        {"MSDOS5.0", "FATTY   ", "", "FATTY"},
        {"MSDOS5.0", "NO NAME ", "", "FAT?"},
        {"MSDOS5.0", "", "FAT3    ", "FAT?"},
        {"CANON   ", "", "FAT32   ", "FAT32"},  // cameras write their own OEM name
        {"CANON   ", "FAT16   ", "", ""},
        {"\xFF\xFE\x80NTFS", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fs_of(boot_sector(c.oem, c.at54, c.at82)), c.expect) << c.oem;
}

TEST(BootSector, RealFatFileSystems) {
    SKIP_UNLESS(testsupport::why_no_tool("mkfs.vfat"));
    TempDir dir;
    for (auto [bits, size_kb] : {std::pair{"12", 4096}, {"16", 32768}, {"32", 65536}}) {
        const auto img = dir / ("fat" + std::string(bits) + ".img");
        // With -C the tool creates the image itself, its size given in KiB. The three sizes differ
        // because each FAT width allows only a certain range of cluster counts.
        testsupport::sh("mkfs.vfat -F " + std::string(bits) + " -C " + img.string() + " " + std::to_string(size_kb) +
                        " >/dev/null");
        EXPECT_EQ(fs_of(testsupport::read_file(img).substr(0, 512)), "FAT" + std::string(bits));
    }
}

// The top bit does not change the verdict: 0x02 and 0x82 are both Ok, 0x06 and 0x86 both Warn.
TEST(Smart, VerdictFromOfflineCollectionStatus) {
    struct Case {
        uint8_t status;
        salvor::SmartState expect;
    } cases[] = {
        {0x00, salvor::SmartState::Ok},   {0x02, salvor::SmartState::Ok},   {0x82, salvor::SmartState::Ok},
        {0x03, salvor::SmartState::Ok},   {0x85, salvor::SmartState::Ok},   {0x06, salvor::SmartState::Warn},
        {0x86, salvor::SmartState::Warn}, {0x41, salvor::SmartState::Warn},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 512> data{};
        data[0] = 0x10;  // a version word, so the block is not empty
        data[362] = c.status;
        EXPECT_EQ(salvor::smart_verdict(data), c.expect) << int(c.status);
    }
    // Status 0x00 alone is Ok, as the first case shows. Only a block that is zero throughout means
    // there was no answer.
    std::array<uint8_t, 512> zero{};
    EXPECT_EQ(salvor::smart_verdict(zero), salvor::SmartState::Absent);
}

// --- the system's disks and mounts (fixture tree) ---------------------------------------------------

platform::SystemRoots fixture_roots() {
    // These roots all lie in one tree, so that disks, mounts and udev data fit each other. Without
    // them the same functions read the running machine, as the last test of this file does.
    const std::string base = std::string(FIXTURES_DIR) + "/sysfs-device";
    platform::SystemRoots r;
    r.sysfs = base + "/sys";
    r.proc = base + "/proc";
    r.dev = base + "/dev";
    r.mountinfo = base + "/mountinfo";
    r.udev_data = base + "/run/udev/data";
    return r;
}

TEST(SystemDisks, TableOrderAndProperties) {
    const auto roots = fixture_roots();
    std::string table;
    for (const auto& d : platform::whole_disks(roots)) table += std::to_string(d.number) + "=" + d.name + " ";
    // Numbered by the kernel's disk sequence, whatever the names' order; the snap image is no disk.
    EXPECT_EQ(table, "1=nvme0n1 2=sda 9=sdc 11=loop0 14=sdb ");

    struct Case {
        const char* name;
        const char* vendor;
        const char* model;
        const char* serial;
        platform::BusKind bus;
        bool removable;
    } cases[] = {
        // SATA: SCSI attributes, serial from the unit serial VPD page.
        {"sda", "ATA", "Samsung SSD 860", "S3Z9NB0K123456A", platform::BusKind::Sata, false},
        // USB card reader: removable media; the serial only udev knows.
        {"sdb", "Generic-", "SD/MMC", "000000001234", platform::BusKind::Usb, true},
        // External USB disk: on USB but not removable, so it may hold a save location.
        {"sdc", "WD", "Elements 25A2", "575833314142", platform::BusKind::Usb, false},
        // NVMe: a numeric PCI vendor id is no vendor name.
        {"nvme0n1", "", "WD_BLACK SN770 1TB", "22150Z800123", platform::BusKind::Nvme, false},
        {"loop0", "", "", "", platform::BusKind::Unknown, false},
    };
    for (const auto& c : cases) {
        const auto p = platform::disk_properties(c.name, roots);
        EXPECT_EQ(p.vendor, c.vendor) << c.name;
        EXPECT_EQ(p.model, c.model) << c.name;
        EXPECT_EQ(p.serial, c.serial) << c.name;
        EXPECT_EQ(p.bus, c.bus) << c.name;
        EXPECT_EQ(p.removable_media, c.removable) << c.name;
    }
}

TEST(SystemMounts, MountinfoFieldsAndEscapes) {
    const auto mounts = platform::parse_mountinfo(
        "27 22 8:17 / /media/u/CANON\\040DC rw shared:5 master:2 - vfat /dev/sdb1 rw\n"
        "garbage\n"
        "28 22 x:1 / /a rw - ext4 /dev/sda1 rw\n"
        "29 22 8:1 / /no-dash rw ext4 /dev/sda1 rw\n"
        "30 22 8:2 /sub\\134dir /b\\011c rw - ext4 /dev/with\\040blank rw");
    // Two of five lines survive: "garbage" has no fields, "x:1" is no device number, and the third
    // dropped line lacks the lone dash. The number of fields before the dash varies (two in the
    // first line, none in the last), so it has to be searched for. Escapes are octal: \040 is a
    // blank, \011 a tab, \134 a backslash. The last line counts without a newline.
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].major, 8u);
    EXPECT_EQ(mounts[0].minor, 17u);
    EXPECT_EQ(mounts[0].mount_point, "/media/u/CANON DC");
    EXPECT_EQ(mounts[0].fstype, "vfat");
    EXPECT_EQ(mounts[0].source, "/dev/sdb1");
    EXPECT_EQ(mounts[1].root, "/sub\\dir");
    EXPECT_EQ(mounts[1].mount_point, "/b\tc");
    EXPECT_EQ(mounts[1].source, "/dev/with blank");
}

std::string fmt_line(char letter, const std::string& point, const std::string& fs, const std::string& label,
                     const std::string& disk, uint64_t offset, uint32_t type) {
    return std::string(1, letter) + " " + point + " " + fs + " [" + label + "] disk " + disk + " @" +
           std::to_string(offset) + " type " + std::to_string(type) + "\n";
}

TEST(SystemMounts, LettersDisksAndOffsets) {
    // Disk numbers are those of TableOrderAndProperties, so sda is 2 and sdb 14. Offsets are in
    // bytes: a partition at sector 8192 starts at 8192 * 512 = 4194304, and a file system on the
    // bare loop device at 0. Type 2 is expected only for the card reader; the external USB disk is
    // 3, as its medium is not removable.
    const auto volumes = platform::mounted_volumes(fixture_roots());
    std::string got;
    for (const auto& v : volumes)
        got += fmt_line(v.letter, v.mount_point, v.fs, v.label,
                        v.disk_number ? std::to_string(*v.disk_number) : "?", v.starting_offset, v.drive_type);
    // "/" on device-mapper over sda2; the bind mount of its /home, /boot/efi, the snap, the tmpfs over
    // /mnt/over and the non-block file systems get no letter, nor her FUSE volume whose source names
    // /dev/shm/loop0: it is no volume of loop0.
    EXPECT_EQ(got,
              "C / ext4 [] disk 2 @537919488 type 3\n"
              "D /data btrfs [] disk 1 @1048576 type 3\n"
              "E /media/u/Backup ext4 [] disk 9 @1048576 type 3\n"
              "F /media/u/CANON DC FAT32 [CANON DC] disk 14 @4194304 type 2\n"
              "G /mnt/img ext4 [] disk 11 @0 type 3\n");
}

// For vfat the version chooses the width, and without one the name is plain "FAT". A type with no
// Windows name, such as ext4, passes through unchanged. With "fuseblk" and nothing probed there is
// nothing to go by, so the kernel's word stays.
TEST(SystemMounts, WindowsFileSystemNames) {
    struct Case {
        const char *fstype, *probed, *version, *expect;
    } cases[] = {
        {"vfat", "vfat", "FAT32", "FAT32"}, {"vfat", "", "FAT16", "FAT16"}, {"msdos", "", "FAT12", "FAT12"},
        {"vfat", "", "", "FAT"},            {"exfat", "", "", "exFAT"},     {"ntfs3", "", "", "NTFS"},
        {"ntfs", "", "", "NTFS"},           {"fuseblk", "ntfs", "", "NTFS"}, {"fuseblk", "exfat", "", "exFAT"},
        {"ext4", "ext4", "1.0", "ext4"},
        // Through FUSE, only what the superblock says names it.
        {"fuseblk", "vfat", "FAT32", "FAT32"}, {"fuseblk", "", "", "fuseblk"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::windows_fs_name(c.fstype, c.probed, c.version), c.expect) << c.fstype;
}

// --- the device-list document and the text listing -----------------------------------------------

std::vector<salvor::PhysicalDisk> sample_disks() {
    // The three disks cover the choices of both outputs: a system disk, a removable card with one
    // nameless partition, and one with hardly a field set. DocumentLayout and
    // TextListingPadsByCharacters compare against them exactly, so a change here changes both
    // expected texts.
    salvor::PhysicalDisk sys;
    sys.number = 0;
    sys.size = 512110190592;
    sys.vendor = "ATA";
    // Quotes and a trailing backslash, which the document has to escape; left as they are, the
    // backslash would swallow the closing quote.
    sys.model = "Disk \"Pro\" C:\\";
    sys.bus_type = "SATA";
    sys.is_system = true;
    sys.smart = salvor::SmartState::Ok;
    sys.partitions.push_back({1, 2048, 1024000, "NTFS", "系统", 'C', "GPT:Basic", "/"});
    sys.dev_path = "/dev/nvme0n1";
    sys.in_use = "system";
    salvor::PhysicalDisk card;
    card.number = 2;
    card.size = 31914983424;
    card.bus_type = "USB";
    card.is_removable = true;
    card.partitions.push_back({1, 8192, 62325760, "exFAT", "", std::nullopt, "NTFS/exFAT (0x07)", ""});
    card.partitions.push_back({2, 62333952, 1000, "", "", std::nullopt, "type=0x1B", ""});
    card.dev_path = "/dev/sd\"b\"";
    card.fingerprint = "5d2b9a01";
    card.media = 7;
    // sector_size is set on none of the three, so the 512 in the expected texts is the struct's
    // default.
    salvor::PhysicalDisk bare;
    bare.number = 3;
    bare.size = 1000;
    bare.smart = salvor::SmartState::Warn;
    return {sys, card, bare};
}

std::vector<salvor::VolumeInfo> sample_volumes() {
    // The second volume has no disk behind it: null in the document, "?" in the listing. Its sizes
    // of 0 are printed as numbers and not left out.
    return {{'C', 0, 1048576, "NTFS", "系统", 512000000000, 100000000000, 3, "/"},
            {'E', std::nullopt, 0, "", "", 0, 0, 2, "/media/u/a \"b\""}};
}

TEST(DeviceList, DocumentLayout) {
    // The time is passed in, which keeps the text the same on every run. Empty strings are not all
    // treated alike: fingerprint, in_use and a partition's mount_point become null, an empty bus
    // type becomes 未知, and vendor, model, fs and label stay "".
    const std::string doc = salvor::device_list_document("2025-04-03T09:05:07", true, sample_disks(), sample_volumes());
    const std::string expect = R"DOC({
  "tool": "salvor",
  "kind": "device-list",
  "generated_at": "2025-04-03T09:05:07",
  "elevated": true,
  "disks": [
    {
      "number": 0,
      "size": 512110190592,
      "sector_size": 512,
      "vendor": "ATA",
      "model": "Disk \"Pro\" C:\\",
      "bus_type": "SATA",
      "is_removable": false,
      "is_system": true,
      "smart": "ok",
      "media": null,
      "partitions": [
        {"index": 1, "start_lba": 2048, "sectors": 1024000, "fs": "NTFS", "label": "系统", "letter": "C", "type": "GPT:Basic", "mount_point": "/"}
      ],
      "dev": "/dev/nvme0n1",
      "fingerprint": null,
      "in_use": "system"
    },
    {
      "number": 2,
      "size": 31914983424,
      "sector_size": 512,
      "vendor": "",
      "model": "",
      "bus_type": "USB",
      "is_removable": true,
      "is_system": false,
      "smart": null,
      "media": 7,
      "partitions": [
        {"index": 1, "start_lba": 8192, "sectors": 62325760, "fs": "exFAT", "label": "", "letter": null, "type": "NTFS/exFAT (0x07)", "mount_point": null},
        {"index": 2, "start_lba": 62333952, "sectors": 1000, "fs": "", "label": "", "letter": null, "type": "type=0x1B", "mount_point": null}
      ],
      "dev": "/dev/sd\"b\"",
      "fingerprint": "5d2b9a01",
      "in_use": null
    },
    {
      "number": 3,
      "size": 1000,
      "sector_size": 512,
      "vendor": "",
      "model": "",
      "bus_type": "未知",
      "is_removable": false,
      "is_system": false,
      "smart": "warn",
      "media": null,
      "partitions": [
      ],
      "dev": "",
      "fingerprint": null,
      "in_use": null
    }
  ],
  "volumes": [
    {"letter": "C", "disk_number": 0, "starting_offset": 1048576, "fs": "NTFS", "label": "系统", "total_bytes": 512000000000, "free_bytes": 100000000000, "drive_type": 3, "root": "/"},
    {"letter": "E", "disk_number": null, "starting_offset": 0, "fs": "", "label": "", "total_bytes": 0, "free_bytes": 0, "drive_type": 2, "root": "/media/u/a \"b\""}
  ]
}
)DOC";
    EXPECT_EQ(doc, expect);
}

TEST(DeviceList, EmptyListsCloseOnTheNextLine) {
    const std::string doc = salvor::device_list_document("2025-04-03T09:05:07", false, {}, {});
    EXPECT_NE(doc.find("  \"elevated\": false,\n  \"disks\": [\n  ],\n  \"volumes\": [\n  ]\n}\n"), std::string::npos) << doc;
}

// Mount points are bytes; the document must stay UTF-8 whatever a folder is called.
TEST(DeviceList, MountPointBytesStayValidUtf8) {
    // 0xFF is never valid in UTF-8, and 0xC3 needs a continuation byte, which "(" is not. Each of
    // the two becomes one U+FFFD, and the "(" must survive instead of being swallowed with the
    // byte before it.
    salvor::VolumeInfo v{'D', 1, 0, "ext4", "", 1, 1, 3, "/mnt/\xFF\xC3("};
    const std::string doc = salvor::device_list_document("t", true, {}, {v});
    EXPECT_NE(doc.find("\"root\": \"/mnt/\xEF\xBF\xBD\xEF\xBF\xBD(\"}"), std::string::npos) << doc;
    EXPECT_TRUE(lumivor::valid_utf8(salvor::volume_listing({v})));
}

TEST(DeviceList, TextListingPadsByCharacters) {
    // 系统 is two characters but six bytes; padded by bytes, its column would end early and push the
    // rest of the row out of line. Units are powers of 1024: 1024000 sectors * 512 = 524288000
    // bytes = 500.0 MB, while 1000 bytes stay "1000 B".
    const std::string disks = salvor::disk_listing(sample_disks());
    EXPECT_EQ(disks,
              "== 物理磁盘枚举（管理员权限下执行）==\n"
              "物理磁盘 0  476.9 GB  扇区 512  (\\\\.\\PhysicalDrive0)\n"
              "    （装着系统，管理员身份不读这块盘）\n"
              "    ├ 分区1  起始 LBA 2048         容量 500.0 MB   文件系统 NTFS   卷标 系统         盘符 C:  类型 GPT:Basic\n"
              "物理磁盘 2  29.7 GB  扇区 512  (\\\\.\\PhysicalDrive2)\n"
              "    ├ 分区1  起始 LBA 8192         容量 29.7 GB    文件系统 exFAT  卷标 -          盘符 -  类型 NTFS/exFAT (0x07)\n"
              "    ├ 分区2  起始 LBA 62333952     容量 500.0 KB   文件系统 未知     卷标 -          盘符 -  类型 type=0x1B\n"
              "物理磁盘 3  1000 B  扇区 512  (\\\\.\\PhysicalDrive3)\n"
              "    （无分区表 / 未分区）\n");
    // Without the elevated flag an empty list asks about administrator rights, the likely cause.
    EXPECT_EQ(salvor::disk_listing({}),
              "== 物理磁盘枚举（管理员权限下执行）==\n未发现物理磁盘（需要管理员权限？）\n");
    // Already elevated: rights are not the cause, the system's reasons are shown instead.
    EXPECT_EQ(salvor::disk_listing({}, true,
                                   {{"\\\\.\\PhysicalDrive0", "/dev/sda", "Input/output error"},
                                    {"\\\\.\\PhysicalDrive1", "/dev/sdb", "No medium found"}}),
              "== 物理磁盘枚举（管理员权限下执行）==\n未发现物理磁盘：以下磁盘打不开\n"
              "    \\\\.\\PhysicalDrive0  /dev/sda：Input/output error\n"
              "    \\\\.\\PhysicalDrive1  /dev/sdb：No medium found\n");
    // Elevated and with no disk refused, there is no cause to name, so neither the hint nor a list
    // follows.
    EXPECT_EQ(salvor::disk_listing({}, true, {}), "== 物理磁盘枚举（管理员权限下执行）==\n未发现物理磁盘\n");
    // The text listing prints the quotes in the mount point as they are; only the document escapes
    // them. An empty file system name is "?" here, where the disk listing has 未知.
    EXPECT_EQ(salvor::volume_listing(sample_volumes()),
              "\n== 逻辑卷 ==\n"
              "  C:  NTFS     卷标 系统           总容量 476.8 GB   可用 93.1 GB    物理磁盘 0  起始偏移 1048576  挂载点 /\n"
              "  E:  ?        卷标 -            总容量 0 B        可用 0 B        物理磁盘 ?  起始偏移 0  挂载点 /media/u/a \"b\"\n");
}

}  // namespace

// Messages name a disk as the user knows it; the programs' own drive form never reaches them.
TEST(DeviceList, DevicesAreNamedForTheUser) {
    // The number is the largest 32 bits hold, which no attached disk is expected to have. A path
    // that is not in the drive form comes back unchanged.
    EXPECT_EQ(salvor::device_name_for_user("\\\\.\\PhysicalDrive4294967295"), "扫描时的那张卡（现在不在电脑上）");
    EXPECT_EQ(salvor::device_name_for_user("/cards/相机.img"), "/cards/相机.img");
    // Other disks come and go meanwhile: one that went between the list and the question is named as
    // gone, and its number never comes back for another disk.
    for (const auto& d : platform::whole_disks()) {
        const std::string drive = "\\\\.\\PhysicalDrive" + std::to_string(d.number);
        const std::string named = salvor::device_name_for_user(drive);
        // The disk is looked up after it was named, and the order matters: one already gone at the
        // naming is still gone now. If the name is wrong while the disk is still there, the test
        // falls through to the comparison below and fails. A disk that goes right after being
        // named correctly passes without the lookup.
        if (named != d.dev_path && !platform::find_whole_disk(drive)) {
            EXPECT_EQ(named, "扫描时的那张卡（现在不在电脑上）") << drive << " went";
            continue;
        }
        EXPECT_EQ(named, d.dev_path) << drive;
    }
}
