// The careful file operations, as their callers rely on them: nothing opened, written, cut or locked
// through a link, a hard link or a special file planted under the name; what is made is new, the
// caller's own and has the mode asked for; lines read in constant memory whatever the file holds. The
// refusals are checked as an ordinary user (unprivileged.h), since root's rights hide some of them.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "tests/platform/unprivileged.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::owner_of;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// What one pass of a LineReader gave. lines and cut run in parallel, one entry for each line;
// unterminated is about the last line, and error is the state after the reader stopped.
struct Read {
    std::vector<std::string> lines;
    std::vector<bool> cut;
    bool unterminated = false;
    int error = 0;
};

// Reads the whole file through a LineReader. The open itself gets no real size limit, so a size
// error can come only from the reader's max_bytes, which the caller wants to test.
Read read_all(const fs::path& p, size_t max_line, uint64_t max_bytes = UINT64_MAX) {
    platform::Fd fd;
    const int err = platform::open_file_no_link(p.string(), UINT64_MAX, fd);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(err, 0) << std::strerror(err);
    platform::LineReader reader(std::move(fd), max_line, max_bytes);
    Read r;
    while (const auto line = reader.next()) {
        r.lines.emplace_back(*line);
        r.cut.push_back(reader.cut());
        // Overwritten on each turn, so the value that stays belongs to the last line.
        r.unterminated = reader.unterminated();
        // number() counts from 1: once the first line is stored, both sides are 1.
        EXPECT_EQ(reader.number(), r.lines.size());
    }
    // next() ends the loop in the same way at the end of the file and on a failure; error() tells
    // which it was.
    r.error = reader.error();
    return r;
}

}  // namespace

TEST(LineReader, LinesCutEndsAndCaps) {
    TempDir t;
    // Lines across the reader's 64 KiB pieces, a long one cut, an empty one, a last one without a line feed.
    const std::string spanning(70000, 'b');
    write_file(t / "f", "a\r\n" + spanning + "\n\n" + std::string(10, 'c') + "\nlast");
    Read r = read_all(t / "f", 8);
    // With a limit of 8, the rest of a long line is dropped, not handed out as further lines:
    // 70000 b's give one entry of 8. The carriage return is kept as part of its line, and the
    // empty line is not skipped.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"a\r", "bbbbbbbb", "", "cccccccc", "last"}));
    EXPECT_EQ(r.cut, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_TRUE(r.unterminated);
    EXPECT_FALSE(r.error);

    // The same file with a limit above its longest line: the line that crosses two pieces has to
    // come back joined without loss.
    r = read_all(t / "f", 1 << 20);
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[1], spanning);

    // A file longer than the cap (one that grew past it since it was opened) is an error, not a short file.
    write_file(t / "g", "12345\n67890\n");
    // Two lines of 6 bytes make 12, so a cap of 12 is just enough and is no error; 11, one byte
    // less, gives EFBIG.
    r = read_all(t / "g", 64, 12);
    EXPECT_EQ(r.lines.size(), 2u);
    EXPECT_FALSE(r.error);
    r = read_all(t / "g", 64, 11);
    EXPECT_EQ(r.error, EFBIG);
}

TEST(OpenFileNoLink, RefusesWhatCouldHangOrMisleadTheReader) {
    TempDir t;
    write_file(t / "plain", "x");
    fs::create_symlink(t / "plain", t / "link");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    fs::create_directory(t / "dir");
    write_file(t / "sparse", "");
    // Sets the length to 1 TiB without writing any data, so the file takes almost no disk space.
    // The cap of 1 GiB has to be held against that length before anything is read.
    fs::resize_file(t / "sparse", 1ull << 40);
    struct Case {
        const char* name;
        uint64_t cap;
        int want;
    };
    for (const Case& c : {Case{"link", 10, ELOOP}, Case{"fifo", 10, EINVAL}, Case{"dir", 10, EISDIR},
                          Case{"sparse", 1ull << 30, EFBIG}, Case{"missing", 10, ENOENT}}) {
        platform::Fd fd;
        EXPECT_EQ(platform::open_file_no_link((t / c.name).string(), c.cap, fd), c.want) << c.name;
        EXPECT_FALSE(fd.valid()) << c.name;
    }
    platform::Fd fd;
    // The file holds exactly 1 byte and the cap is 1: a file as long as its cap is still accepted.
    EXPECT_EQ(platform::open_file_no_link((t / "plain").string(), 1, fd), 0);
    EXPECT_TRUE(fd.valid());
}

namespace {

// The entries someone may plant where a careful caller expects its own file: each leads to `victim`
// or would block a plain open.
void plant(const fs::path& dir) {
    write_file(dir / "victim", "victim");
    fs::create_symlink(dir / "victim", dir / "link");
    // A second name for the same inode. Unlike a symbolic link it looks like any regular file;
    // only its link count, 2 here, gives it away.
    fs::create_hard_link(dir / "victim", dir / "hard");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "dir");
}

// The mode with its file type bits, taken with lstat so that a link reports itself and not its
// target. A failed lookup gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(LinkSafeFiles, NothingIsOpenedThroughWhatWasPlanted) {
    testsupport::run_unprivileged([](const fs::path& t) {
        plant(t);
        using Call = std::function<int(const std::string&)>;
        // The wrappers give five functions with different parameters one shape, path in and errno
        // out, so one table can drive them. What a call opened or read is dropped when its wrapper
        // returns.
        const Call append = [](const std::string& p) { platform::Fd fd; return platform::open_own_file_append(p, fd); };
        const Call lock = [](const std::string& p) { platform::Fd fd; return platform::open_lock_file(p, fd); };
        const Call head = [](const std::string& p) { std::string s; return platform::read_file_head(p, 10, s); };
        const Call no_link = [](const std::string& p) { std::string s; return platform::read_file_no_link(p, 10, s); };
        const Call shorten = [](const std::string& p) {
            // The limit passed is 1 byte and the victim holds 6, so a call that got through would
            // visibly cut it.
            uint64_t before = 0, after = 0;
            return platform::shorten_own_file(p, 1, before, after);
        };
        struct Case {
            const char* call;
            // A reference to one of the named wrappers above, which outlive the table.
            const Call& run;
            int link, fifo, hard, dir;  // the errno each planted entry gets; 0: it is used
        };
        // A hard link is refused where the call is meant to change the file, by appending or
        // shortening, since the change would land in the victim. Locking and reading leave the
        // content alone and accept it. shorten_own_file answers EPERM to all four entries,
        // whatever their kind.
        for (const Case& c : {Case{"open_own_file_append", append, ELOOP, EINVAL, EINVAL, EISDIR},
                              Case{"open_lock_file", lock, ELOOP, EINVAL, 0, EISDIR},
                              Case{"read_file_head", head, ELOOP, EINVAL, 0, EISDIR},
                              Case{"read_file_no_link", no_link, ELOOP, EINVAL, 0, EISDIR},
                              Case{"shorten_own_file", shorten, EPERM, EPERM, EPERM, EPERM}}) {
            EXPECT_EQ(c.run((t / "link").string()), c.link) << c.call << " on a link";
            EXPECT_EQ(c.run((t / "fifo").string()), c.fifo) << c.call << " on a FIFO";
            EXPECT_EQ(c.run((t / "hard").string()), c.hard) << c.call << " on a hard link";
            EXPECT_EQ(c.run((t / "dir").string()), c.dir) << c.call << " on a folder";
        }
        // "hard" and "victim" share one inode and "link" leads to it, so this single check catches
        // a change made through any of the three.
        EXPECT_EQ(testsupport::read_file(t / "victim"), "victim");
    });
}

TEST(LinkSafeFiles, WhatIsMadeIsNewTheCallersOwnAndOfTheModeAskedFor) {
    testsupport::run_unprivileged([](const fs::path& t) {
        plant(t);
        // A fresh file takes the place of a link or hard link; neither leads the write anywhere.
        for (const char* name : {"link", "hard"}) {
            platform::Fd fd;
            ASSERT_EQ(platform::create_fresh_file((t / name).string(), fd), 0) << name;
            ASSERT_EQ(platform::write_fully(fd.get(), "new"), 0);
            EXPECT_EQ(platform::close_file(fd, true), 0);
            EXPECT_FALSE(fd.valid());
            // mode_of does not follow links, so this fails if the planted link is still there and
            // was merely written through.
            EXPECT_TRUE(S_ISREG(mode_of(t / name))) << name;
            EXPECT_EQ(mode_of(t / name) & 07777, 0664u) << name;
            EXPECT_EQ(owner_of(t / name), ::geteuid()) << name;
        }
        // "hard" now holds "new" while the victim keeps its text, so the name was given a new
        // inode; emptying the old one would have emptied the victim too.
        EXPECT_EQ(testsupport::read_file(t / "victim"), "victim");

        // A replaced file, whatever held its name or the temporary name before.
        fs::create_symlink(t / "victim", t / "target");
        // The temporary name is taken as well: a plain create there would follow the link and put
        // "whole" into the victim.
        fs::create_symlink(t / "victim", t / "target.tmp");
        EXPECT_EQ(platform::replace_file(t.string(), "target.tmp", "target", "whole", 0600), 0);
        EXPECT_EQ(testsupport::read_file(t / "target"), "whole");
        EXPECT_EQ(mode_of(t / "target") & 07777, 0600u);
        // symlink_status looks at the entry itself, so a leftover link would be seen even if it
        // led nowhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(t / "target.tmp")));
        EXPECT_EQ(testsupport::read_file(t / "victim"), "victim");

        // Made only where nothing has the name, even a link leading nowhere.
        fs::create_symlink(t / "nowhere", t / "dangling");
        EXPECT_EQ(platform::create_exclusive_file((t / "dangling").string(), "x"), EEXIST);
        EXPECT_FALSE(fs::exists(t / "nowhere"));
        EXPECT_EQ(platform::make_dir_exclusive((t / "dangling").string()), EEXIST);
        EXPECT_EQ(platform::create_exclusive_file((t / "list").string(), "x"), 0);
        // No mode is passed to create_exclusive_file, so 0600, for the owner alone, is its own
        // choice.
        EXPECT_EQ(mode_of(t / "list") & 07777, 0600u);

        platform::Fd fd;
        EXPECT_EQ(platform::open_lock_file((t / "lock").string(), fd), 0);
        EXPECT_EQ(mode_of(t / "lock") & 07777, 0644u);
        EXPECT_EQ(platform::open_own_file_append((t / "records").string(), fd), 0);
        // The records file lets the group write (0664), while the lock file above lets it only
        // read (0644).
        EXPECT_EQ(mode_of(t / "records") & 07777, 0664u);
    });
}

TEST(LinkSafeFiles, ARecordIsRewrittenOnlyInAPlainFile) {
    testsupport::run_unprivileged([](const fs::path& t) {
        plant(t);
        // /dev/null may be opened for writing by any user, so EINVAL there comes from the kind of
        // file and not from a missing right. The FIFO must be refused without waiting for a
        // reader.
        const std::pair<std::string, int> refused[] = {
            {(t / "link").string(), ELOOP}, {(t / "fifo").string(), EINVAL},  // nobody at the FIFO's other end
            {(t / "dir").string(), EISDIR}, {"/dev/null", EINVAL}};
        for (const auto& [path, err] : refused) {
            platform::Fd fd;
            EXPECT_EQ(platform::open_file_to_rewrite(path, fd), err) << path;
            EXPECT_FALSE(fd.valid()) << path;
        }
        EXPECT_EQ(testsupport::read_file(t / "victim"), "victim");

        // Made where nothing has the name; emptied before the next, shorter text.
        for (const char* text : {"the first, longer text", "short"}) {
            platform::Fd fd;
            ASSERT_EQ(platform::open_file_to_rewrite((t / "record").string(), fd), 0) << text;
            ASSERT_EQ(platform::write_fully(fd.get(), text), 0);
            EXPECT_EQ(platform::close_file(fd, false), 0);
            EXPECT_EQ(testsupport::read_file(t / "record"), text);
        }
        EXPECT_EQ(mode_of(t / "record") & 07777, 0644u);
    });
}

TEST(LinkSafeFiles, AFolderBeneathIsReachedWithoutALinkOnTheWay) {
    testsupport::run_unprivileged([](const fs::path& t) {
        fs::create_directories(t / "base/a");
        fs::create_directory(t / "outside");
        fs::create_directory_symlink(t / "outside", t / "base/a/link");
        write_file(t / "base/file", "");
        platform::Fd base;
        // The paths in the table below are looked up from this descriptor and not from a path
        // given again.
        ASSERT_EQ(platform::open_own_folder((t / "base").string(), base), 0);
        struct Case {
            const char* rel;
            int want;
        };
        // Creation is asked for in every case, so a refusal must also make nothing. "a/../a" would
        // end in a folder that exists and "a/./b" in one that could be made: the "." and ".."
        // parts are refused for themselves, wherever they lead.
        for (const Case& c : {Case{"a/link", ELOOP}, Case{"a/link/new", ELOOP}, Case{"file/new", ENOTDIR},
                              Case{"..", EINVAL}, Case{"a/../a", EINVAL}, Case{"a/./b", EINVAL}}) {
            platform::Fd out;
            EXPECT_EQ(platform::open_folder_beneath(base.get(), c.rel, true, out), c.want) << c.rel;
            EXPECT_FALSE(out.valid()) << c.rel;
        }
        EXPECT_TRUE(fs::is_empty(t / "outside")) << "nothing is made through a link";

        platform::Fd made;
        // Both n1 and n2 are missing, and the descriptor returned is for the last one.
        ASSERT_EQ(platform::open_folder_beneath(base.get(), "n1/n2", true, made), 0);
        // 0777 less the umask 002 gives 0775.
        EXPECT_EQ(mode_of(t / "base/n1/n2") & 07777, 0775u) << "made as mkdir makes it under the umask 002";
        platform::Fd missing;
        // With false, a missing folder is reported and not made, as the next check confirms.
        EXPECT_EQ(platform::open_folder_beneath(base.get(), "n3", false, missing), ENOENT);
        EXPECT_FALSE(fs::exists(t / "base/n3"));

        platform::Fd own;
        EXPECT_EQ(platform::open_own_folder((t / "base/a/link").string(), own), ELOOP);
    });
}

TEST(LinkSafeFiles, APrivateFolderIsOnlyEverTheUsersAlone) {
    testsupport::run_unprivileged([](const fs::path& t) {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", t.c_str(), 1);
        // private_folder adds the user id to the name it is given, so the planted entries must
        // carry it too: for uid 1000, "open" is looked for as open-1000 in TMPDIR.
        const std::string uid = std::to_string(::geteuid());
        fs::create_directory(t / ("open-" + uid));
        // The folder is the user's own, but 0755 lets others in, and that is enough for EACCES.
        // The mode is set apart from the creation so that the umask has no say in it.
        fs::permissions(t / ("open-" + uid), fs::perms(0755));
        fs::create_directory(t / "elsewhere");
        // The target is the user's own and has the right mode, so "link" can be refused only
        // because it is a link.
        fs::permissions(t / "elsewhere", fs::perms(0700));
        fs::create_directory_symlink(t / "elsewhere", t / ("link-" + uid));
        struct Case {
            const char* name;
            int want;
        };
        // Nothing is planted for "fresh": the call has to make that folder itself, with mode 0700.
        // The path is looked at only in this case, where the call succeeds.
        for (const Case& c : {Case{"open", EACCES}, Case{"link", EACCES}, Case{"fresh", 0}}) {
            std::string path;
            EXPECT_EQ(platform::private_folder(c.name, path), c.want) << c.name;
            if (c.want == 0) {
                EXPECT_EQ(mode_of(path) & 07777, 0700u);
            }
        }
    });
}
