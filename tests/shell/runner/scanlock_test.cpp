// The scan lock: what the start-up check reports of a lock left behind, and that an ending scan removes
// only its own lock.
#include "shell/runner/scanlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// Each case puts a lock file in a folder of its own, runs the check once and compares the whole
// report. The content is four lines in the order pid, disk, root, session. Text that is no usable
// pid is reported as 0: "abc", "-1" and 4294967296, which is 2^32, come out the same.
TEST(ScanLock, StartUpCheck) {
    struct Case {
        const char* label;
        std::string content;
        std::optional<std::string> report;
    };
    // The test's own pid belongs to a process that is surely running during the check, so no
    // engine has to be started for the first case.
    const std::string me = std::to_string(getpid());
    const std::vector<Case> cases = {
        {"engine still running", me + "\ndev\nroot\n\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"pid 0", "0\n/dev/sdb\n/w\n/w/s\n", "pid=0 盘=/dev/sdb 根=/w 会话=/w/s"},
        {"negative pid", "-1\nd\nr\ns\n", "pid=0 盘=d 根=r 会话=s"},
        {"letters", "abc\nd\nr\ns\n", "pid=0 盘=d 根=r 会话=s"},
        {"beyond 32 bits", "4294967296\nd\nr\n\n", "pid=0 盘=d 根=r 会话=(未建立)"},
        {"plus sign, CRLF, gone", "+999999999\r\nd\r\nr\r\n\r\n", "pid=999999999 盘=d 根=r 会话=(未建立)"},
        {"digits alone", "999999998", "pid=999999998 盘=(未知) 根=(未知) 会话=(未建立)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TempDir dir;
        testsupport::write_file(shell::scan_lock_path(dir.path()), c.content);
        EXPECT_EQ(shell::check_stale_scan_lock(dir.path()), c.report);
        // The file must be gone in every case of the table, reported or not, so that the next
        // start does not meet the same lock again.
        EXPECT_FALSE(fs::exists(shell::scan_lock_path(dir.path())));
    }
}

TEST(ScanLock, NotUtf8StaysAndIsNotReported) {
    testsupport::TempDir dir;
    // The byte 0xff cannot occur in UTF-8. The pid 0 in front of it would by itself lead to a
    // report, as in the table above, so the silence here comes from the bad byte.
    testsupport::write_file(shell::scan_lock_path(dir.path()), "0\n\xff\n");
    EXPECT_FALSE(shell::check_stale_scan_lock(dir.path()));
    EXPECT_TRUE(fs::exists(shell::scan_lock_path(dir.path())));
}

TEST(ScanLock, AnEndingScanRemovesOnlyItsOwnLock) {
    testsupport::TempDir dir;
    const std::string data = (dir / "data").string();
    shell::write_scan_lock(data, 1234, "/dev/sdb", "/w", std::nullopt);
    EXPECT_EQ(testsupport::read_file(shell::scan_lock_path(data)), "1234\n/dev/sdb\n/w\n\n");
    shell::write_scan_lock(data, 5678, "/dev/sdb", "/w", std::string("/w/s"));
    // The lock now carries 5678, so a removal in the name of 1234 must leave it alone; otherwise
    // the second scan would run on without its lock.
    shell::remove_scan_lock(data, 1234);  // the earlier scan's exit waiter
    EXPECT_EQ(testsupport::read_file(shell::scan_lock_path(data)), "5678\n/dev/sdb\n/w\n/w/s\n");
    shell::remove_scan_lock(data, 5678);
    EXPECT_FALSE(fs::exists(shell::scan_lock_path(data)));
}

// A link in the lock's place is neither read nor written through: the file it leads to stays as it was.
TEST(ScanLock, APlantedLinkLeadsNowhere) {
    testsupport::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    testsupport::write_file(dir / "other", "999999\nmine\nmine\nmine\n");
    fs::create_symlink(dir / "other", shell::scan_lock_path(data.string()));
    EXPECT_FALSE(shell::check_stale_scan_lock(data.string()));
    EXPECT_EQ(testsupport::read_file(dir / "other"), "999999\nmine\nmine\nmine\n");

    shell::write_scan_lock(data.string(), 1234, "/dev/sdb", "/w", std::nullopt);
    // symlink_status looks at the entry itself. A plain status would follow the link and find a
    // regular file even if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shell::scan_lock_path(data.string()))));
    EXPECT_EQ(testsupport::read_file(dir / "other"), "999999\nmine\nmine\nmine\n");
    shell::remove_scan_lock(data.string(), 1234);
    EXPECT_FALSE(fs::exists(shell::scan_lock_path(data.string())));
}

}  // namespace
