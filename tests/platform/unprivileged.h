#pragma once
// Contract tests of the platform layer run as an ordinary user: root passes every permission check a
// user meets, so a refusal that only the kernel's checks would give is never seen as root. Where the
// tests run as root, the body runs in a child process that has become the unprivileged user 65534 for
// good, in a folder of its own; elsewhere it runs here, as the user the tests run as.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    } else if (::chown(dir.path().c_str(), kUser, kUser) != 0) {
        ADD_FAILURE() << "cannot give " << dir.path() << " to user 65534";
    } else {
        EXPECT_TRUE(as_user(kUser, kUser, [&] { body(dir.path()); }))
            << "a check failed as user 65534, or the child did not run through (see above)";
    }
    ::umask(old_mask);
}

}  // namespace testsupport
