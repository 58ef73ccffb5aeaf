// The shell's own files on a full disk (a small tmpfs filled up): every failure says "空间不足", the
// words the page looks for to tell the user to free space or choose another place.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/services/agreement.h"
#include "shell/services/problemzip.h"
#include "shell/services/records.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// The members are built in this order and destroyed in reverse, so the mount object goes before
// the temporary folder that holds its mount point.
struct FullDisk {
    testsupport::TempDir dir;
    fs::path root = dir.path() / "full";
    testsupport::Mounted disk{"tmpfs", root, "tmpfs", "size=64k,mode=0755"};

    FullDisk() {
        // Without the mount, root would lie on the machine's own disk, and the loop below would
        // fill that instead. The test reads disk.error() itself and stops there.
        if (!disk.error().empty()) return;
        fs::create_directories(root / "desktop");
        std::ofstream fill(root / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        // The flush hands each block to the kernel, so a full disk ends the loop instead of hiding
        // in the stream's buffer. At 64k, no more than sixteen blocks of 4096 bytes can fit.
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
};

bool make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return fs::is_directory(dir, ec);
}

}  // namespace

TEST(DiskFull, TheShellsOwnWritesSaySpaceIsShort) {
    SKIP_UNLESS(testsupport::why_no_root());
    FullDisk full;
    ASSERT_EQ(full.disk.error(), "") << "tmpfs could not be mounted";

    const auto agreement = shell::accept_agreement_in(full.root / "data", "t", make_dirs);
    EXPECT_FALSE(agreement.ok());
    EXPECT_NE(agreement.error().find("空间不足"), std::string::npos) << agreement.error();

    const auto record = shell::append_export_record_to(full.root / "data/export-records.jsonl",
                                                       {"/s", (full.root / "本次恢复").string(), "", {}, 1, 0});
    ASSERT_FALSE(record.ok());
    EXPECT_NE(record.error().find("空间不足"), std::string::npos) << record.error();

    testsupport::TempDir logs;
    // The logs lie outside the small tmpfs, so reading them is no obstacle and the failure has to
    // come from writing the archive to the full desktop.
    testsupport::write_file(logs / "app-2026-11-30.log", std::string(100000, 'l'));
    const auto zip = shell::write_problem_log_zip(full.root / "desktop", logs.path(), {{"环境", "x"}});
    ASSERT_FALSE(zip.ok());
    EXPECT_NE(zip.error().find("空间不足"), std::string::npos) << zip.error();
}
