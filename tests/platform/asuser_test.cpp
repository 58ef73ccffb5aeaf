// Root acting with a user's file-system identity: the kernel's own check decides, on this thread only.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/asuser.h"
#include "tests/support.h"

namespace {

const platform::FileOwner kNobody{65534, 65534};

int open_errno(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

class ActingAsUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: acting as another user is root's right";
        ::chmod(dir_.path().c_str(), 0777);
        secret_ = (dir_.path() / "secret").string();
        std::ofstream(secret_) << "root only";
        ::chmod(secret_.c_str(), 0600);
    }
    testsupport::TempDir dir_;
    std::string secret_;
};

TEST_F(ActingAsUserTest, TheKernelChecksTheUsersRightsAndWhatIsMadeIsTheirs) {
    const std::string made = (dir_.path() / "made").string();
    {
        platform::ActingAsUser as(kNobody);
        EXPECT_EQ(open_errno(secret_, O_RDONLY), EACCES);
        EXPECT_EQ(open_errno(secret_, O_WRONLY | O_TRUNC), EACCES);
        EXPECT_EQ(::link(secret_.c_str(), (dir_.path() / "hard").c_str()) == 0 ? 0 : errno, EPERM);
        EXPECT_EQ(open_errno(made, O_WRONLY | O_CREAT | O_EXCL), 0);
        {
            platform::ActingAsUser again(kNobody);  // nested, as a helper may be inside a caller's guard
            EXPECT_EQ(open_errno(secret_, O_RDONLY), EACCES);
        }
        EXPECT_EQ(open_errno(secret_, O_RDONLY), EACCES);
    }
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody.uid);
    EXPECT_EQ(st.st_gid, kNobody.gid);
    EXPECT_EQ(open_errno(secret_, O_RDWR), 0) << "root's rights come back when the guard ends";
}

TEST_F(ActingAsUserTest, OnlyTheActingThreadChanges) {
    // A thread started earlier keeps root's rights while this one acts as the user.
    std::promise<void> acting;
    std::promise<int> answer;
    std::thread other([&] {
        acting.get_future().wait();
        answer.set_value(open_errno(secret_, O_RDONLY));
    });
    {
        platform::ActingAsUser as(kNobody);
        acting.set_value();
        EXPECT_EQ(answer.get_future().get(), 0);
        EXPECT_EQ(open_errno(secret_, O_RDONLY), EACCES);
    }
    other.join();
}

TEST_F(ActingAsUserTest, RootForAMomentInsideAGuardOfThisThreadOnly) {
    const std::string made = (dir_.path() / "made").string();
    {
        platform::ActingAsUser as(kNobody);
        {
            platform::ActingAsRoot root;
            EXPECT_EQ(open_errno(secret_, O_RDONLY), 0);
            EXPECT_EQ(open_errno(made, O_WRONLY | O_CREAT | O_EXCL), 0);
        }
        EXPECT_EQ(open_errno(secret_, O_RDONLY), EACCES) << "the user's identity comes back";
        // A worker started inside the guard has no root to go back to.
        std::thread([&] {
            platform::ActingAsRoot root;
            EXPECT_EQ(open_errno(secret_, O_RDONLY), EACCES);
        }).join();
    }
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    platform::ActingAsRoot outside;
    EXPECT_EQ(open_errno(secret_, O_RDWR), 0);
}

// In a child, as a decoder's process does it: once hers, every thread is hers for good, what was opened
// before stays readable, and root cannot be taken back.
TEST_F(ActingAsUserTest, BecomingTheUserForGoodKeepsOnlyWhatWasOpen) {
    const int before = ::open(secret_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::atomic<bool> started{false};
        std::thread other([&started] {
            started = true;
            for (;;) ::pause();
        });
        other.detach();
        while (!started) std::this_thread::yield();
        platform::become_user_for_good(kNobody);
        int failed = 0;
        char c;
        if (::pread(before, &c, 1, 0) != 1) failed |= 1;
        if (open_errno(secret_, O_RDONLY) != EACCES) failed |= 2;
        if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0) failed |= 4;
        uid_t r, e, s;
        if (::getresuid(&r, &e, &s) != 0 || r != kNobody.uid || e != kNobody.uid || s != kNobody.uid) failed |= 8;
        // Every thread's ids, as the kernel shows them.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("Uid:") && line != "Uid:\t65534\t65534\t65534\t65534") failed |= 16;
        }
        ::_exit(failed);
    }
    ::close(before);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 lost the open file, 2 opened root's, 4 took root back, "
                                         "8 ids not all hers, 16 a thread kept root";
}

// A guard for work with no card to read: nothing inside it takes root back, nested guards included.
TEST_F(ActingAsUserTest, AGuardWithoutRootBackKeepsRootOut) {
    {
        platform::ActingAsUser as(kNobody, platform::RootBack::never);
        {
            platform::ActingAsRoot root;
            EXPECT_EQ(open_errno(secret_, O_RDONLY), EACCES);
        }
        {
            platform::ActingAsUser inner(kNobody);
            platform::ActingAsRoot root;
            EXPECT_EQ(open_errno(secret_, O_RDONLY), EACCES);
        }
    }
    EXPECT_EQ(open_errno(secret_, O_RDWR), 0) << "root's rights come back when the guard ends";
    // An outer guard that lets root back for the card does so again once the inner one has ended.
    platform::ActingAsUser outer(kNobody);
    { platform::ActingAsUser inner(kNobody, platform::RootBack::never); }
    platform::ActingAsRoot root;
    EXPECT_EQ(open_errno(secret_, O_RDONLY), 0);
}

// A verb that gives root up for good inside the dispatcher's guard (the preview, once its card is open):
// the guard ends without trying to go back, which would end the program.
TEST_F(ActingAsUserTest, AGuardOutlivingTheDropStaysHers) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failed = 0;
        {
            platform::ActingAsUser as(kNobody);
            platform::become_user_for_good(kNobody);
            platform::ActingAsRoot root;
            if (open_errno(secret_, O_RDONLY) != EACCES) failed |= 1;
        }
        if (open_errno(secret_, O_RDONLY) != EACCES) failed |= 2;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the guard's end killed the program: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 root back inside, 2 root back after";
}

TEST_F(ActingAsUserTest, NoUserChangesNothing) {
    platform::ActingAsUser as(std::nullopt);
    EXPECT_EQ(open_errno(secret_, O_RDWR), 0);
}

}  // namespace

// What callers rely on when the identity cannot be taken on: the program ends, rather than going on
// with rights it was meant to give up. Checked as an ordinary user, who may not change her ids.
TEST(BecomeUserForGood, EndsTheProgramWhenTheIdsCannotBeChanged) {
    const platform::FileOwner other{1, 1};
    auto as_unprivileged = [] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(0);  // not what the death test waits for
    };
    EXPECT_DEATH(
        {
            as_unprivileged();
            platform::become_user_for_good(other);
        },
        "无法切换文件身份");
    EXPECT_DEATH(
        {
            as_unprivileged();
            platform::ActingAsUser as(other);
        },
        "无法切换文件身份");
}
