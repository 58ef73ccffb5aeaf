// Root acting with a user's file-system identity: the kernel's own check decides, on this thread only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(ActingAsUserTest, NoUserChangesNothing) {
    platform::ActingAsUser as(std::nullopt);
    EXPECT_EQ(open_errno(secret_, O_RDWR), 0);
}

}  // namespace
