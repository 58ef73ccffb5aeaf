// The session folder's lock on a real folder: whether a preview that cannot have it waits or is refused.
#include "engine/card/sessionlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <system_error>

#include "platform/files.h"
#include "tests/support.h"

using namespace salvor;
using testsupport::TempDir;

TEST(SessionLock, APreviewIsRefusedAtOnceWhileAScanHoldsIt) {
    TempDir dir;
    auto scan = lock_session(dir.path(), SessionUser::Scan);
    ASSERT_TRUE(scan) << scan.error();
    auto preview = lock_session(dir.path(), SessionUser::Preview);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), "这个会话的扫描还在进行，等扫描结束再预览");
}

// Seven previews started at once on a freshly scanned session: the first took the lock, and the next
// one came before the first had written its name.
TEST(SessionLock, AfterAScanEndedAPreviewWaitsForOneThatHasNotNamedItself) {
    TempDir dir;
    {
        auto scan = lock_session(dir.path(), SessionUser::Scan);
        ASSERT_TRUE(scan) << scan.error();
    }
    platform::Fd first;
    ASSERT_EQ(platform::open_lock_file((dir.path() / kSessionLockName).string(), first), 0);
    ASSERT_FALSE(platform::lock_exclusive(first.get(), false));

    auto second = std::async(std::launch::async, [&] { return lock_session(dir.path(), SessionUser::Preview); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    first.reset();
    auto got = second.get();
    EXPECT_TRUE(got) << got.error();
}
