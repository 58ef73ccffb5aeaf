// Folder listings that fail part way, as on a card or disk with a read error: the scan's background
// threads count carved files while PhotoRec writes them, and an exception there would end the engine.
//
// A real read error in the middle of a listing cannot be made on demand, so this test program puts its
// own readdir() in front of the C library's: it lets a chosen folder list a few entries and then fails
// with EIO, exactly as the kernel reports a bad directory block. Everything else passes through.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine/scan/photorec.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::string g_failing_folder;  // empty: no fault
int g_entries_before_error = 0;
DIR* g_current = nullptr;
int g_served = 0;

std::string folder_of(DIR* dir) {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd(dir));
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Arms the fault for one folder for the life of the object.
class FailingListing {
public:
    FailingListing(const fs::path& folder, int entries_before_error) {
        std::lock_guard lock(g_mutex);
        g_failing_folder = fs::canonical(folder).string();
        g_entries_before_error = entries_before_error;
        g_current = nullptr;
        g_served = 0;
    }
    ~FailingListing() {
        std::lock_guard lock(g_mutex);
        g_failing_folder.clear();
    }
};

}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
    using Real = struct dirent* (*)(DIR*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "readdir"));
    {
        std::lock_guard lock(g_mutex);
        if (!g_failing_folder.empty() && folder_of(dir) == g_failing_folder) {
            if (dir != g_current) {
                g_current = dir;
                g_served = 0;
            }
            if (g_served++ >= g_entries_before_error) {
                errno = EIO;
                return nullptr;
            }
        }
    }
    return real(dir);
}

TEST(ListingFault, CountingCarvedFilesSurvivesAReadErrorPartWay) {
    testsupport::TempDir run;
    fs::create_directories(run / "recovered.1");
    fs::create_directories(run / "recovered.2");
    for (int i = 0; i < 20; ++i) testsupport::write_file(run / "recovered.1" / ("f000100" + std::to_string(i) + ".jpg"), "x");
    testsupport::write_file(run / "recovered.2" / "f0002000.jpg", "x");
    testsupport::write_file(run / "recovered.2" / "f0002001.jpg", "x");
    ASSERT_EQ(salvor::count_recovered_files(run.path(), {}), 22u);

    {
        // The fault must be seen, or this test proves nothing.
        FailingListing fault(run / "recovered.1", 5);
        std::error_code ec;
        fs::directory_iterator it(run / "recovered.1", ec);
        ASSERT_FALSE(ec);
        while (!ec && it != fs::directory_iterator()) it.increment(ec);
        ASSERT_EQ(ec.value(), EIO);
    }
    {
        // A carving folder fails: what it listed before the error counts, the other folder in full.
        FailingListing fault(run / "recovered.1", 5);
        uint64_t n = 0;
        EXPECT_NO_THROW(n = salvor::count_recovered_files(run.path(), {}));
        EXPECT_GE(n, 2u);
        EXPECT_LE(n, 2u + 5u);
    }
    {
        // The run folder itself fails after its first entries.
        FailingListing fault(run.path(), 3);
        uint64_t n = 0;
        EXPECT_NO_THROW(n = salvor::count_recovered_files(run.path(), {}));
        EXPECT_LE(n, 22u);
    }
}
