// The file operations inside an export's destination, as the export relies on them: a new file never
// takes an existing name, whatever holds it; a file read back or removed is never one a link leads to;
// a rename never replaces. Checked as an ordinary user (unprivileged.h).
#include "platform/exportfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/platform/unprivileged.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::write_file;

// Three kinds of holder are tried, because each could slip past a different mistake: a file could
// be emptied, a folder could give another errno, and a dangling link looks absent to a check that
// follows links.
TEST(DestinationFiles, ANewFileNeverTakesAnExistingName) {
    testsupport::run_unprivileged([](const fs::path& t) {
        write_file(t / "file", "kept");
        fs::create_directory(t / "dir");
        // Its target does not exist, so a create that followed the link would make "nowhere"; the
        // check after the loop looks for just that.
        fs::create_symlink(t / "nowhere", t / "dangling");
        platform::Fd folder;
        ASSERT_EQ(platform::open_folder(t.string(), folder), 0);
        for (const char* name : {"file", "dir", "dangling"}) {
            platform::Fd out;
            EXPECT_EQ(platform::create_new_file(folder.get(), name, out), EEXIST) << name;
            // A refusal must also leave the caller's Fd empty, so that nobody writes to a
            // descriptor they did not get.
            EXPECT_FALSE(out.valid()) << name;
        }
        EXPECT_FALSE(fs::exists(t / "nowhere"));
        EXPECT_EQ(testsupport::read_file(t / "file"), "kept");

        platform::Fd made;
        ASSERT_EQ(platform::create_new_file(folder.get(), "photo.jpg", made), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(made.get(), &st), 0);
        // The mask 07777 keeps the set-uid, set-gid and sticky bits in the comparison, so a stray
        // special bit fails here as well as a wrong permission.
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        EXPECT_EQ(st.st_uid, ::geteuid());

        write_file(t / "other", "");
        // A plain rename would succeed here and silently put the empty "other" in place of "file";
        // the content check below would then read "" instead of "kept".
        EXPECT_EQ(platform::rename_no_replace(folder.get(), "other", "file"), EEXIST);
        EXPECT_EQ(testsupport::read_file(t / "file"), "kept");
    });
}

// A file written without a name is nowhere in the folder until it is given one, never over an entry that
// holds the name, and gone when closed without one.
TEST(DestinationFiles, AnUnnamedFileAppearsOnlyWhenLinked) {
    testsupport::run_unprivileged([](const fs::path& t) {
        write_file(t / "taken.jpg", "kept");
        platform::Fd folder;
        ASSERT_EQ(platform::open_folder(t.string(), folder), 0);
        platform::Fd file;
        const int made = platform::create_unnamed_file(folder.get(), file);
        // Not every file system can make a file without a name. The skip returns from the lambda,
        // so nothing below runs on such a folder.
        if (made == EOPNOTSUPP) GTEST_SKIP() << "the temporary folder's file system makes no unnamed files";
        ASSERT_EQ(made, 0);
        // The content is written before any name is given, so whoever finds photo.jpg later finds
        // it whole.
        ASSERT_EQ(::write(file.get(), "photo", 5), 5);
        // directory_iterator leaves out "." and "..", so the count is of real entries: 1 means
        // that the unnamed file does not show.
        EXPECT_EQ(std::distance(fs::directory_iterator(t), fs::directory_iterator()), 1) << "only taken.jpg";
        // The refused link must not spoil the file: the same descriptor is linked under a free
        // name two steps further on, with its five bytes still there.
        EXPECT_EQ(platform::link_unnamed_file(file.get(), folder.get(), "taken.jpg"), EEXIST);
        EXPECT_EQ(testsupport::read_file(t / "taken.jpg"), "kept");
        ASSERT_EQ(platform::link_unnamed_file(file.get(), folder.get(), "photo.jpg"), 0);
        EXPECT_EQ(testsupport::read_file(t / "photo.jpg"), "photo");
        struct stat st {};
        // Looked up by path this time, so mode and owner are those of the entry that others will
        // see.
        ASSERT_EQ(::stat((t / "photo.jpg").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        EXPECT_EQ(st.st_uid, ::geteuid());

        platform::Fd dropped;
        ASSERT_EQ(platform::create_unnamed_file(folder.get(), dropped), 0);
        ASSERT_EQ(::write(dropped.get(), "x", 1), 1);
        // Closing the last descriptor of a file that has no name frees it; no clean-up step is
        // needed.
        dropped.reset();
        // The two are taken.jpg and photo.jpg; a third entry would be a trace of the dropped file.
        EXPECT_EQ(std::distance(fs::directory_iterator(t), fs::directory_iterator()), 2);
    });
}

TEST(DestinationFiles, ReadsAndRemovalsStayOffLinks) {
    testsupport::run_unprivileged([](const fs::path& t) {
        fs::create_directories(t / "base/sub");
        fs::create_directory(t / "outside");
        write_file(t / "outside/victim", "victim");
        write_file(t / "base/sub/plain", "plain");
        fs::create_symlink(t / "outside/victim", t / "base/sub/link");
        fs::create_directory_symlink(t / "outside", t / "base/linked");
        // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test
        // instead of failing it.
        ASSERT_EQ(::mkfifo((t / "base/sub/fifo").c_str(), 0600), 0);
        struct Case {
            const char* rel;
            int want;
        };
        // A link as the last part gives ELOOP, and anything else that is not a regular file gives
        // EINVAL. "sub/../sub/plain" would lead to a good file inside base, yet is refused for its
        // ".." alone; "sub/plain", the same file without the detour, opens.
        for (const Case& c : {Case{"sub/link", ELOOP}, Case{"sub/fifo", EINVAL}, Case{"sub", EINVAL},
                              Case{"sub/../sub/plain", EINVAL}, Case{"sub/plain", 0}}) {
            platform::Fd out;
            EXPECT_EQ(platform::open_regular_beneath((t / "base").string(), c.rel, out), c.want) << c.rel;
            EXPECT_EQ(out.valid(), c.want == 0) << c.rel;
        }
        // A link to a folder on the way is refused however the kernel words it.
        platform::Fd through;
        // The victim is a regular file that this user can read, so only the linked folder on the
        // way can be the reason for a refusal.
        EXPECT_NE(platform::open_regular_beneath((t / "base").string(), "linked/victim", through), 0);
        EXPECT_FALSE(through.valid());

        platform::Fd sub;
        ASSERT_EQ(platform::open_folder((t / "base/sub").string(), sub), 0);
        // The link leads to a regular file, so EINVAL shows that the entry itself is judged, not
        // what it points to.
        EXPECT_EQ(platform::remove_regular_file(sub.get(), "link"), EINVAL);
        EXPECT_EQ(platform::remove_regular_file(sub.get(), "fifo"), EINVAL);
        EXPECT_EQ(platform::remove_regular_file(sub.get(), "plain"), 0);
        // is_symlink looks at the entry itself, so it tells that the link survived; the next line
        // tells the same of its target.
        EXPECT_TRUE(fs::is_symlink(t / "base/sub/link"));
        EXPECT_EQ(testsupport::read_file(t / "outside/victim"), "victim");

        platform::Fd no_links;
        EXPECT_EQ(platform::open_folder_no_links((t / "base/linked").string(), false, no_links), ELOOP);
        // With true, missing folders are made on the way. The link comes before the missing part,
        // so the call has to stop before it makes "new" in outside.
        EXPECT_EQ(platform::open_folder_no_links((t / "base/linked/new").string(), true, no_links), ELOOP);
        EXPECT_EQ(platform::open_folder_no_links("relative/path", false, no_links), EINVAL);
        EXPECT_TRUE(fs::is_empty(t / "outside/") || !fs::exists(t / "outside/new"));
        // Neither "made" nor "here" exists yet, so one call has to make both levels.
        EXPECT_EQ(platform::open_folder_no_links((t / "base/made/here").string(), true, no_links), 0);
        EXPECT_TRUE(fs::is_directory(t / "base/made/here"));
    });
}
