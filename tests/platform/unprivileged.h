#pragma once
// Contract tests of the platform layer run as an ordinary user: root passes every permission check a
// user meets, so a refusal that only the kernel's checks would give is never seen as root. Where the
// tests run as root, the body runs in a child process that has become the unprivileged user 65534 for
// good, in a folder of its own; elsewhere it runs here, as the user the tests run as.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "tests/support.h"

namespace testsupport {

inline void run_unprivileged(const std::function<void(const std::filesystem::path& dir)>& body) {
    TempDir dir;
    // Users work with a umask of 002; what is made must not depend on a stricter one.
    const mode_t old_mask = ::umask(002);
    if (::geteuid() != 0) {
        body(dir.path());
        ::umask(old_mask);
        return;
    }
    ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0)
            ::_exit(3);
        body(dir.path());
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ::umask(old_mask);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child running as user 65534 did not end normally";
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not become user 65534";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed as user 65534 (see above)";
}

}  // namespace testsupport
