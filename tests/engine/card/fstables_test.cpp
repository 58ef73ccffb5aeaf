// Where a card holds what every card formatted alike holds the same way: two cards made by the real
// formatting tools, alike but for the photos put on them. Every place they share (other than one byte
// over and over) lies in the tables found, and no photo does.
#include "engine/card/fstables.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iostream>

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
