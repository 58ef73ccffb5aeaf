// Where a card holds what every card formatted alike holds the same way: two cards made by the real
// formatting tools, alike but for the photos put on them. Every place they share (other than one byte
// over and over) lies in the tables found, and no photo does. And cards whose tables are made by hand
// to name more than a card holds: the reader stays bounded, and refuses what no card could hold.
#include "engine/card/fstables.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

#include "tests/support.h"

using namespace salvor;
namespace fs = std::filesystem;
using testsupport::q;
using testsupport::read_file;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::string photo(size_t n, unsigned seed) { return "\xff\xd8\xff\xe0" + testsupport::random_bytes(n - 4, seed); }

DeviceHandle opened(const fs::path& p) {
    auto h = open_device_read(p.string());
    EXPECT_TRUE(h) << h.error();
    return h ? std::move(*h) : DeviceHandle{};
}

}  // namespace

TEST(FileSystemTables, EveryPlaceCardsFormattedAlikeShareAndNoPhoto) {
    struct Case {
        const char* what;
        std::string tools;                    // needed, blank-separated
        bool root;                            // the photos go on through a mount
        std::string format;                   // {} the image
        std::function<void(const fs::path& image, const fs::path& file)> put;
    };
    const auto mcopy = [](const fs::path& image, const fs::path& file) { sh("mcopy -i " + q(image) + " " + q(file) + " ::/"); };
    const std::vector<Case> cases{
        {"FAT16", "mkfs.vfat mcopy", false, "mkfs.vfat -F 16 -i 1a2b3c4d -n CAMERA {} >/dev/null", mcopy},
        {"FAT32", "mkfs.vfat mcopy", false, "mkfs.vfat -F 32 -i 1a2b3c4d -n CAMERA {} >/dev/null", mcopy},
        {"FAT32 in a partition", "mkfs.vfat mcopy sfdisk", false,
         "printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q {0} && "
         "mkfs.vfat -F 32 -i 1a2b3c4d -n CAMERA --offset=2048 {0} $(( $(stat -c %s {0}) / 1024 - 1024 )) >/dev/null",
         [](const fs::path& image, const fs::path& file) {
             sh("mcopy -i " + q(image.string() + "@@1048576") + " " + q(file) + " ::/");
         }},
        {"exFAT", "mkfs.exfat mount.exfat-fuse losetup", true, "mkfs.exfat -L CAMERA {} >/dev/null",
         [](const fs::path& image, const fs::path& file) {
             const fs::path at = image.parent_path() / "mnt";
             fs::create_directories(at);
             const testsupport::LoopDevice disk(image, {});
             sh("mount.exfat-fuse " + q(disk.device()) + " " + q(at) + " 2>/dev/null && cp " + q(file) + " " + q(at) +
                " && umount " + q(at));
         }},
        {"NTFS", "mkntfs ntfscp", false, "mkntfs -F -Q -q -L CAMERA {} >/dev/null 2>&1",
         [](const fs::path& image, const fs::path& file) {
             sh("ntfscp -q " + q(image) + " " + q(file) + " " + q(file.filename()) + " >/dev/null 2>&1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> tools;
        for (size_t at = 0, end; at < c.tools.size(); at = end + 1) {
            end = std::min(c.tools.find(' ', at), c.tools.size());
            tools.push_back(c.tools.substr(at, end - at));
        }
        // A file system this machine cannot make is left out, and said so.
        if (const std::string why = testsupport::why_no_tools(tools) + (c.root ? testsupport::why_no_root() : "");
            !why.empty()) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << why << "\n";
            continue;
        }
        TempDir t;
        std::vector<std::string> held;
        std::vector<std::string> photos;
        for (unsigned card = 0; card < 2; ++card) {
            const fs::path dir = t / std::to_string(card);
            fs::create_directories(dir);
            const fs::path image = dir / "card.img";
            sh("truncate -s 48M " + q(image) + " && " + fmt::format(fmt::runtime(c.format), q(image)));
            for (unsigned i = 0; i < 3; ++i) {
                const std::string bytes = photo(30000 + 5000 * i, 10 * card + i);
                write_file(dir / fmt::format("p{}.jpg", i), bytes);
                c.put(image, dir / fmt::format("p{}.jpg", i));
                if (card == 0) photos.push_back(bytes);
            }
            held.push_back(read_file(image));
        }
        const auto tables = file_system_tables(opened(t / "0" / "card.img"));
        EXPECT_FALSE(tables.empty());
        for (const auto& p : photos) {
            const size_t at = held[0].find(p);
            ASSERT_NE(at, std::string::npos) << "the photo is not stored whole";
            EXPECT_FALSE(touches_tables(tables, at, 4096)) << "a photo at byte " << at;
        }
        size_t shared = 0;
        std::vector<size_t> outside;  // bytes both cards hold the same that are not in the tables
        for (size_t at = 0; at + 512 <= held[0].size(); at += 512) {
            const std::string_view a = std::string_view(held[0]).substr(at, 512), b = std::string_view(held[1]).substr(at, 512);
            if (a != b || std::all_of(a.begin(), a.end(), [&](char x) { return x == a.front(); })) continue;
            ++shared;
            if (!touches_tables(tables, at, 512)) outside.push_back(at);
        }
        EXPECT_GT(shared, 0u);
        EXPECT_TRUE(outside.empty()) << outside.size() << " sectors, the first at byte " << outside.front();
    }
}

namespace {

// A card image on disk, sparse: zeros but where bytes are put.
class CardImage {
public:
    CardImage(const fs::path& path, uint64_t bytes) : path_(path) {
        sh("truncate -s " + std::to_string(bytes) + " " + q(path));
    }
    void put(uint64_t at, std::string_view bytes) const {
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f.good()) << path_;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void put_le(std::string& s, size_t at, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

std::string boot_sector(std::string_view oem) {
    std::string b(512, '\0');
    b.replace(3, oem.size(), oem);
    b[510] = '\x55';
    b[511] = '\xAA';
    return b;
}

// NTFS's boot sector, 512 bytes a sector.
std::string ntfs_boot(uint8_t cluster_byte, uint64_t total_sectors, uint64_t mft_cluster, uint8_t record_byte) {
    std::string b = boot_sector("NTFS    ");
    put_le(b, 11, 512, 2);
    b[13] = static_cast<char>(cluster_byte);
    put_le(b, 40, total_sectors, 8);
    put_le(b, 48, mft_cluster, 8);
    b[64] = static_cast<char>(record_byte);
    return b;
}

// A non-resident attribute whose run list is `runs` (each a header byte, its count and its offset).
std::string runs_attribute(const std::string& runs) {
    std::string a(64, '\0');
    put_le(a, 0, 0x80, 4);
    a[8] = 1;
    put_le(a, 32, 64, 2);
    a += runs + '\0';
    a.resize((a.size() + 7) / 8 * 8, '\0');
    put_le(a, 4, a.size(), 4);
    return a;
}

// A record of the file table, `bytes` long, holding `attributes`, as a volume stores it (every sector's
// last two bytes in its update sequence).
std::string file_record(size_t bytes, const std::vector<std::string>& attributes) {
    std::string r(bytes, '\0');
    r.replace(0, 4, "FILE");
    const size_t sectors = bytes / 512, usa = 48;
    put_le(r, 4, usa, 2);
    put_le(r, 6, sectors + 1, 2);
    size_t a = (usa + 2 * (sectors + 1) + 7) / 8 * 8;
    put_le(r, 20, a, 2);
    for (const auto& attribute : attributes) {
        r.replace(a, attribute.size(), attribute);
        a += attribute.size();
    }
    put_le(r, a, 0xFFFFFFFF, 4);
    put_le(r, usa, 0x0B0A, 2);
    for (size_t k = 1; k <= sectors; ++k) {
        r.replace(usa + 2 * k, 2, r.substr(k * 512 - 2, 2));
        put_le(r, k * 512 - 2, 0x0B0A, 2);
    }
    return r;
}

// One run of `count` clusters `delta` clusters on from the one before, both given in `bytes` bytes.
std::string ntfs_run(uint64_t count, int64_t delta, size_t bytes = 1) {
    std::string r(1 + 2 * bytes, '\0');
    r[0] = static_cast<char>(bytes << 4 | bytes);
    put_le(r, 1, count, bytes);
    put_le(r, 1 + bytes, static_cast<uint64_t>(delta), bytes);
    return r;
}

// What the tables say of a card: each range on it, in order, apart from the next.
void expect_well_formed(const std::vector<ByteRange>& tables, uint64_t card_bytes) {
    for (size_t i = 0; i < tables.size(); ++i) {
        EXPECT_LT(tables[i].begin, tables[i].end) << "range " << i;
        EXPECT_LE(tables[i].end, card_bytes) << "range " << i;
        if (i > 0) {
            EXPECT_LT(tables[i - 1].end, tables[i].begin) << "range " << i;
        }
    }
}

// What `body` cost, run in a child of its own that the clock stops after `seconds`.
struct Spent {
    bool finished = false;  // within the time, and no check of its own failed
    double cpu_seconds = 0;
    long max_rss_mib = 0;
};

Spent spent_on(unsigned seconds, const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::alarm(seconds);
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    struct rusage use {};
    while (::wait4(child, &status, 0, &use) < 0)
        if (errno != EINTR) return {};
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0,
            double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6,
            use.ru_maxrss / 1024};
}

}  // namespace

// A GPT of 512 entries at one NTFS volume, or at many whose file tables all lie in one place, each record
// packed with run lists: every volume is read once, a few of them at most, and what is kept is bounded.
TEST(FileSystemTables, PackedTablesAreReadInBoundedTimeAndMemory) {
    constexpr uint64_t kSector = 512, kCard = 48ull << 20, kFirst = 2048, kMft = 4096, kRecord = 65536;
    struct Case {
        const char* what;
        uint64_t volumes;  // the entries name this many, two sectors apart
    };
    for (const Case& c : {Case{"all entries at one volume", 1}, Case{"each entry its own volume", 512}}) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const CardImage card(t / "card.img", kCard);
        std::string mbr(512, '\0');
        mbr[446 + 4] = '\xEE';
        put_le(mbr, 446 + 8, 1, 4);
        put_le(mbr, 446 + 12, kCard / kSector - 1, 4);
        mbr[510] = '\x55';
        mbr[511] = '\xAA';
        card.put(0, mbr);
        std::string header(512, '\0');
        header.replace(0, 8, "EFI PART");
        put_le(header, 72, 2, 8);
        put_le(header, 80, 512, 4);
        put_le(header, 84, 128, 4);
        card.put(kSector, header);
        std::string entries(512 * 128, '\0');
        for (uint64_t k = 0; k < 512; ++k) {
            entries[k * 128] = 1;
            put_le(entries, k * 128 + 32, kFirst + 2 * (k % c.volumes), 8);
            put_le(entries, k * 128 + 40, kCard / kSector - 40, 8);
        }
        card.put(2 * kSector, entries);
        // One-sector clusters; each volume's file table is the one at sector kMft.
        for (uint64_t v = 0; v < c.volumes; ++v) {
            const uint64_t at = kFirst + 2 * v;
            card.put(at * kSector, ntfs_boot(1, kCard / kSector - at - 1, kMft - at, 0xF0));
        }
        // Each record names a stretch of its own, one cluster in every 64; every attribute names it again.
        for (uint64_t i = 0; i < 16; ++i) {
            std::string runs = ntfs_run(1, int64_t(12288 + i * 4096), 3);
            for (int n = 1; n < 64; ++n) runs += ntfs_run(1, 64);
            std::vector<std::string> attributes;
            const std::string attribute = runs_attribute(runs);
            for (size_t used = 320 + attribute.size(); used + 8 <= kRecord; used += attribute.size())
                attributes.push_back(attribute);
            card.put(kMft * kSector + i * kRecord, file_record(kRecord, attributes));
        }
        const Spent spent = spent_on(60, [&] {
            const auto tables = file_system_tables(opened(card.path()));
            EXPECT_LE(tables.size(), kMaxTableRanges);
            std::cout << "[   INFO   ] " << c.what << ": " << tables.size() << " ranges\n";
            expect_well_formed(tables, kCard);
            EXPECT_TRUE(touches_tables(tables, 0, kFirst * kSector)) << "the partition table";
            EXPECT_TRUE(touches_tables(tables, (kFirst + 12288 + 15 * 4096 + 63 * 64) * kSector, 1))
                << "the first volume's last record's last run";
        });
        EXPECT_TRUE(spent.finished) << "the reader did not finish within a minute, or a check failed";
        EXPECT_LT(spent.cpu_seconds, 5.0);
        EXPECT_LT(spent.max_rss_mib, 512);
        std::cout << "[   INFO   ] " << c.what << ": " << spent.cpu_seconds << " s, " << spent.max_rss_mib << " MiB\n";
    }
}

// A boot sector whose fields name sizes no volume of the card has, or a shift past a number's width:
// what it says is refused, and no place of the card beyond its tables is taken for them.
TEST(FileSystemTables, FieldsOutOfRangeAreRefused) {
    constexpr uint64_t kCard = 8ull << 20, kPhoto = 4ull << 20;
    struct Case {
        const char* what;
        std::function<void(const CardImage&)> make;
        bool nothing;  // the volume is refused whole
        std::optional<uint64_t> kept = std::nullopt;  // a byte its tables hold
    };
    // FAT32 of the whole card, 4096-byte clusters: 2014 of them after two FATs of 16 sectors.
    const auto fat32 = [](uint64_t fat_sectors, uint64_t total_sectors = 16384) {
        std::string b = boot_sector("MSWIN4.1");
        put_le(b, 11, 512, 2);
        b[13] = 8;
        put_le(b, 14, 32, 2);
        b[16] = 2;
        put_le(b, 32, total_sectors, 4);
        put_le(b, 36, fat_sectors, 4);
        put_le(b, 44, 2, 4);
        b.replace(82, 8, "FAT32   ");
        return b;
    };
    // exFAT of the whole card, 512-byte clusters: the FAT at sector 128, 127 sectors for 16128 clusters
    // from sector 256 on, the root directory at cluster 4, the bitmap at 5, the up-case table at 6.
    const auto exfat = [](uint64_t heap_sector, uint64_t bitmap_bytes) {
        return [=](const CardImage& card) {
            std::string b = boot_sector("EXFAT   ");
            put_le(b, 72, kCard / 512, 8);
            put_le(b, 80, 128, 4);
            put_le(b, 84, 127, 4);
            put_le(b, 88, heap_sector, 4);
            put_le(b, 92, kCard / 512 - 256, 4);
            put_le(b, 96, 4, 4);
            b[110] = 1;
            b[108] = 9;
            b[109] = 0;
            card.put(0, b);
            card.put(128 * 512 + 4 * 4, std::string(4, '\xFF'));
            std::string dir(64, '\0');
            dir[0] = '\x81';
            put_le(dir, 20, 5, 4);
            put_le(dir, 24, bitmap_bytes, 8);
            dir[32] = '\x82';
            put_le(dir, 32 + 20, 6, 4);
            put_le(dir, 32 + 24, 5836, 8);
            card.put(256 * 512 + 2 * 512, dir);
        };
    };
    // 4096-byte clusters, 1024-byte records; the file table at `mft`, its record naming a run at the photo.
    const auto ntfs = [&](uint64_t total_sectors, uint64_t mft, const std::string& runs) {
        return [=](const CardImage& card) {
            card.put(0, ntfs_boot(8, total_sectors, mft, 0xF6));
            card.put(16 * 4096, file_record(1024, {runs_attribute(runs)}));
        };
    };
    const std::string at_photo = ntfs_run(1, kPhoto / 4096, 2);
    const std::vector<Case> cases{
        {"NTFS cluster shift of 65", [](const CardImage& card) { card.put(0, ntfs_boot(0xBF, 16383, 16, 0xF6)); }, true},
        {"NTFS cluster shift of 64", [](const CardImage& card) { card.put(0, ntfs_boot(0xC0, 16383, 16, 0xF6)); }, true},
        {"NTFS file table past 2^64", ntfs(16383, (uint64_t(1) << 52) + 16, at_photo), false},
        {"NTFS boot copy past 2^64", ntfs((uint64_t(1) << 55) + kPhoto / 512, 1 << 20, ""), false},
        {"NTFS run past the card's end", ntfs(16383, 16, ntfs_run(kCard / 4096 - 1, 1024 * 1024 / 4096, 2)), false},
        {"FAT32 of 2^32 sectors a FAT", [&](const CardImage& card) { card.put(0, fat32(0xFFFFFFFF)); }, true},
        {"exFAT heap past the card", exfat(0xFFFFFFFF, 512), true},
        {"exFAT bitmap of 2^62 bytes", exfat(256, uint64_t(1) << 62), false},
        // Sizes that fit the card but not each other: FATs far larger than the clusters left need, a
        // bitmap far longer than the heap has clusters. No formatter makes them; they are no tables.
        {"FAT32 whose FATs cover the card", [&](const CardImage& card) { card.put(0, fat32(8160)); }, true},
        {"FAT32 larger than the card", [&](const CardImage& card) { card.put(0, fat32(16, kCard / 512 + 1)); }, true},
        {"exFAT bitmap reaching the card's end", exfat(256, kCard - 259 * 512), false, 255 * 512},
        {"NTFS file table of most of the card", ntfs(16383, 16, ntfs_run(kCard / 4096 - 300, 256, 2)), false, 0},
        // As a formatter lays them out, they are tables.
        {"FAT32 as a formatter lays it out", [&](const CardImage& card) { card.put(0, fat32(16)); }, false, 63 * 512},
        {"exFAT as a formatter lays it out", exfat(256, 2016), false, 260 * 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const CardImage card(t / "card.img", kCard);
        c.make(card);
        card.put(kPhoto, photo(65536, 7));
        const auto tables = file_system_tables(opened(card.path()));
        expect_well_formed(tables, kCard);
        EXPECT_FALSE(touches_tables(tables, kPhoto, 65536));
        if (c.nothing) {
            EXPECT_TRUE(tables.empty());
        }
        if (c.kept) {
            EXPECT_TRUE(touches_tables(tables, *c.kept, 1)) << "byte " << *c.kept;
        }
    }
}

// Cards formatted by the real tools, of sizes that give each FAT width, cluster size and alignment: the
// tables found hold everything before the first data cluster (and for exFAT the bitmap), as the boot
// sector says.
TEST(FileSystemTables, RealLayoutsOfEverySizeAreTaken) {
    struct Case {
        const char* what;
        const char* tool;
        const char* size;
        const char* format;  // {} the image
    };
    for (const Case& c : std::vector<Case>{
             {"FAT12", "mkfs.vfat", "4M", "mkfs.vfat -F 12 {} >/dev/null"},
             {"FAT12 of large clusters", "mkfs.vfat", "48M", "mkfs.vfat -F 12 -s 32 {} >/dev/null"},
             {"FAT16", "mkfs.vfat", "100M", "mkfs.vfat -F 16 {} >/dev/null"},
             {"FAT16 of large clusters", "mkfs.vfat", "2G", "mkfs.vfat -F 16 {} >/dev/null"},
             {"FAT32", "mkfs.vfat", "300M", "mkfs.vfat -F 32 {} >/dev/null"},
             {"FAT32 of 32 GiB", "mkfs.vfat", "32G", "mkfs.vfat -F 32 {} >/dev/null"},
             {"FAT32 unaligned", "mkfs.vfat", "33M", "mkfs.vfat -F 32 -a -s 1 {} >/dev/null"},
             {"exFAT", "mkfs.exfat", "48M", "mkfs.exfat {} >/dev/null"},
             {"exFAT of 4 GiB", "mkfs.exfat", "4G", "mkfs.exfat {} >/dev/null"},
             {"exFAT of 64 GiB, large clusters", "mkfs.exfat", "64G", "mkfs.exfat -c 128K {} >/dev/null"},
             {"exFAT on an 8 MiB boundary", "mkfs.exfat", "1G", "mkfs.exfat -b 8M {} >/dev/null"},
         }) {
        SCOPED_TRACE(c.what);
        if (const std::string why = testsupport::why_no_tool(c.tool); !why.empty()) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << why << "\n";
            continue;
        }
        TempDir t;
        const fs::path image = t / "card.img";
        sh(fmt::format("truncate -s {} {} && ", c.size, q(image)) + fmt::format(fmt::runtime(c.format), q(image)));
        std::string boot(512, '\0');
        std::ifstream(image, std::ios::binary).read(boot.data(), 512);
        auto le = [&](size_t at, size_t bytes) {
            uint64_t v = 0;
            for (size_t i = bytes; i-- > 0;) v = v << 8 | uint8_t(boot[at + i]);
            return v;
        };
        uint64_t data = 0;  // the first byte of the first data cluster
        if (std::string_view(c.tool) == "mkfs.exfat") {
            data = le(88, 4) << boot[108];
        } else {
            const uint64_t bps = le(11, 2), fat = le(22, 2) ? le(22, 2) : le(36, 4);
            data = (le(14, 2) + boot[16] * fat + (le(17, 2) * 32 + bps - 1) / bps) * bps;
        }
        const auto tables = file_system_tables(opened(image));
        expect_well_formed(tables, fs::file_size(image));
        ASSERT_FALSE(tables.empty());
        EXPECT_EQ(tables.front().begin, 0u);
        EXPECT_GE(tables.front().end, data) << "the tables end at " << tables.front().end;
    }
}
