// Folders root took from a user go back to her even when the process holding them is killed: the next
// process running as root finds the record it left and gives them back, and leaves alone the records of
// processes that still live.
#include "platform/handback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::kUser;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct Owner {
    uid_t uid = 0;
    mode_t mode = 0;
};

Owner owner_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, st.st_mode & 07777};
}

// The user's session folder with a file of hers and her engine folder in it.
fs::path users_folder(const TempDir& t) {
    const fs::path folder = t / "session";
    fs::create_directories(folder / "engine");
    write_file(folder / "hers", "x");
    EXPECT_EQ(::chown((folder / "hers").c_str(), kUser, kUser), 0);
    EXPECT_EQ(::chown((folder / "engine").c_str(), kUser, kUser), 0);
    EXPECT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 0750), 0);
    return folder;
}

// A process that takes `folder` and its engine folder, makes a file of root's in each, says so on the
// pipe and waits to be ended; its pid.
pid_t holder(const fs::path& folder, int ready) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    platform::FolderHold hold(kUser, kUser);
    platform::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (hold.take(fd.get(), folder.string()) != 0) ::_exit(1);
    platform::Fd engine(::openat(fd.get(), "engine", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (hold.take(engine.get(), "engine") != 0) ::_exit(1);
    ::close(::openat(fd.get(), "made", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::close(::openat(engine.get(), "log", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    (void)!::write(ready, "1", 1);
    for (;;) ::pause();
}

void wait_ready(int ready) {
    char c = 0;
    ASSERT_EQ(::read(ready, &c, 1), 1);
}

void end(pid_t pid, int sig) {
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

TEST(HandBack, WhatAKilledProcessTookGoesBackWithTheNextOne) {
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir t;
    const fs::path folder = users_folder(t);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = holder(folder, ready[1]);
    wait_ready(ready[0]);
    EXPECT_EQ(owner_of(folder).uid, 0u);
    // Root's while taken; her group may only read and enter it.
    EXPECT_EQ(owner_of(folder).mode, 0750u);

    // While it lives, its folders stay taken; its owner may only rename the folder where it is.
    platform::give_back_left_over();
    EXPECT_EQ(owner_of(folder).uid, 0u);
    const fs::path renamed = t / "renamed";
    fs::rename(folder, renamed);
    end(pid, SIGKILL);

    platform::give_back_left_over();
    EXPECT_EQ(owner_of(renamed).uid, kUser);
    EXPECT_EQ(owner_of(renamed).mode, 0750u);
    for (const char* made : {"made", "engine", "engine/log"}) EXPECT_EQ(owner_of(renamed / made).uid, kUser) << made;
    EXPECT_EQ(owner_of(renamed / "hers").uid, kUser);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A record whose folder is not to be found now (its disk away) is kept for a later start, and used then.
TEST(HandBack, AFolderAwayIsGivenBackOnceItIsThereAgain) {
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir t;
    const fs::path folder = users_folder(t);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = holder(folder, ready[1]);
    wait_ready(ready[0]);
    // Moved while its holder lives: any root process starting meanwhile (other tests run engines as root)
    // must find it away too.
    fs::create_directory(t / "away");
    fs::rename(folder, t / "away" / "session");
    end(pid, SIGKILL);
    platform::give_back_left_over();
    EXPECT_EQ(owner_of(t / "away" / "session").uid, 0u);
    fs::rename(t / "away" / "session", folder);
    platform::give_back_left_over();
    EXPECT_EQ(owner_of(folder).uid, kUser);
    ::close(ready[0]);
    ::close(ready[1]);
}

// An end by a signal gives back at once, from whichever thread ends the process.
TEST(HandBack, GivenBackOnceWhoeverAsks) {
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir t;
    const fs::path folder = users_folder(t);
    {
        platform::FolderHold hold(kUser, kUser);
        platform::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(hold.take(fd.get(), folder.string()), 0);
        EXPECT_TRUE(platform::holding_folders());
        write_file(folder / "made", "x");
        platform::give_back_all_held();
        EXPECT_FALSE(platform::holding_folders());
        EXPECT_EQ(owner_of(folder).uid, kUser);
        EXPECT_EQ(owner_of(folder / "made").uid, kUser);
        // What root makes after giving back stays root's: nothing is given twice.
        write_file(folder / "later", "x");
    }
    EXPECT_EQ(owner_of(folder / "later").uid, 0u);
}

// Root takes only a folder its user owns: one of root's or of another user's would be handed to her when
// given back. A folder of hers goes back to the owner and group it had, not to her own group.
TEST(HandBack, TakesOnlyAFolderOfHersAndGivesItBackAsItWas) {
    SKIP_UNLESS(testsupport::why_no_root());
    constexpr uid_t kOther = 1;
    constexpr gid_t kSharedGroup = 100;
    struct Case {
        const char* name;
        uid_t uid;
        gid_t gid;
        int taken;
    };
    for (const Case& c : {Case{"root's", 0, 0, EPERM}, Case{"another user's", kOther, kOther, EPERM},
                          Case{"hers, in a shared group", kUser, kSharedGroup, 0}}) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const fs::path folder = t / "folder";
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        {
            platform::FolderHold hold(kUser, kUser);
            platform::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            EXPECT_EQ(hold.take(fd.get(), folder.string()), c.taken);
            write_file(folder / "made", "x");
        }
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // What root made in a folder it never took stays root's.
        EXPECT_EQ(owner_of(folder / "made").uid, c.taken == 0 ? kUser : 0u);
    }
}

// A give-back that fails (the folder cannot change hands now) keeps its record: the next process running
// as root gives the folder back once it can.
TEST(HandBack, AGiveBackThatFailsIsTriedAgainLater) {
    SKIP_UNLESS(testsupport::why_no_root());
    SKIP_UNLESS(testsupport::why_no_tool("chattr"));
    TempDir t;
    const fs::path folder = users_folder(t);
    {
        platform::FolderHold hold(kUser, kUser);
        platform::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(hold.take(fd.get(), folder.string()), 0);
        write_file(folder / "made", "x");
        ASSERT_EQ(testsupport::run({"chattr", "+i", folder.string()}).exit_code, 0);
        hold.give_back();
    }
    EXPECT_EQ(owner_of(folder).uid, 0u);
    platform::give_back_left_over();
    EXPECT_EQ(owner_of(folder).uid, 0u) << "given back while it could not be";
    ASSERT_EQ(testsupport::run({"chattr", "-i", folder.string()}).exit_code, 0);
    platform::give_back_left_over();
    EXPECT_EQ(owner_of(folder).uid, kUser);
    EXPECT_EQ(owner_of(folder).mode, 0750u);
    EXPECT_EQ(owner_of(folder / "made").uid, kUser);
}

namespace {

std::string read_only_setting(const std::string& device) {
    return testsupport::run({"blockdev", "--getro", device}).out;
}

}  // namespace

// A card kept read-only by the kernel while a confined PhotoRec has it: no write gets through, and the
// setting it had comes back however its holder ends, but not while another holder still keeps it.
TEST(HandBack, ACardKeptReadOnlyGoesBackAsItWasHoweverItsHolderEnds) {
    SKIP_UNLESS(testsupport::why_no_root());
    SKIP_UNLESS(testsupport::why_no_loop());
    TempDir t;
    testsupport::sh("truncate -s 4M " + testsupport::q(t / "card.img"));
    testsupport::LoopDevice writable(t / "card.img", {}), read_only(t / "card.img");
    const std::string card = writable.device();
    ASSERT_EQ(read_only_setting(card), "0\n");
    {
        platform::ReadOnlyDevice kept;
        ASSERT_EQ(kept.take(card), 0);
        EXPECT_EQ(read_only_setting(card), "1\n");
        platform::Fd fd(::open(card.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_FALSE(fd.valid() && ::write(fd.get(), "x", 1) == 1) << "a write reached the card";
        {
            // Two holders: the first to let go leaves it to the other.
            platform::ReadOnlyDevice also;
            ASSERT_EQ(also.take(card), 0);
        }
        EXPECT_EQ(read_only_setting(card), "1\n");
    }
    EXPECT_EQ(read_only_setting(card), "0\n");

    // Killed while holding it: the next process running as root gives it back.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        platform::ReadOnlyDevice kept;
        if (kept.take(card) != 0) ::_exit(1);
        (void)!::write(ready[1], "1", 1);
        for (;;) ::pause();
    }
    wait_ready(ready[0]);
    platform::give_back_left_over();
    EXPECT_EQ(read_only_setting(card), "1\n") << "given back while its holder lived";
    end(pid, SIGKILL);
    platform::give_back_left_over();
    EXPECT_EQ(read_only_setting(card), "0\n");

    // One that was read-only already stays so.
    {
        platform::ReadOnlyDevice kept;
        ASSERT_EQ(kept.take(read_only.device()), 0);
    }
    EXPECT_EQ(read_only_setting(read_only.device()), "1\n");
    EXPECT_EQ(platform::ReadOnlyDevice().take((t / "card.img").string()), ENOTBLK);
    ::close(ready[0]);
    ::close(ready[1]);
}
