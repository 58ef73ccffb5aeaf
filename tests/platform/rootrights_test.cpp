#include "platform/rootrights.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

// A copy's folder as root names it: "<pid>.<start>.<n>.<user>.<bound>".
std::string copy_of(uid_t user, unsigned n, uint64_t bound = platform::kRootLogBound) {
    return fmt::format("4242.1000.{}.{}.{}", n, user, bound);
}

}  // namespace

// Shares are per user: however many runs other users have going, each of hers gets its whole bound;
// only her own runs take hers, and a name of another form (an older engine's) is nobody's.
TEST(RootLogBound, OneUsersRunsNeverCutAnothers) {
    constexpr uid_t her = 1000, other = 1001, third = 1002;
    std::vector<std::string> running;
    for (unsigned n = 0; n < 5; ++n) running.push_back(copy_of(other, n));
    for (unsigned n = 5; n < 8; ++n) running.push_back(copy_of(third, n));
    running.push_back("4242.1000.9.67108864");
    running.push_back("lost+found");
    EXPECT_EQ(platform::root_log_bound_for(her, running), platform::kRootLogBound);
    for (unsigned n = 10; n < 14; ++n) {
        running.push_back(copy_of(her, n));
        EXPECT_EQ(platform::root_log_bound_for(her, running), platform::kRootLogBound) << n;
    }
    // Past the five runs she may have at once, her own share is spent; nobody else's is touched.
    running.push_back(copy_of(her, 14));
    EXPECT_EQ(platform::root_log_bound_for(her, running), 0u);
    EXPECT_EQ(platform::root_log_bound_for(other, {copy_of(her, 1), copy_of(her, 2)}), platform::kRootLogBound);
    // A bound named bigger than any run's counts as one run's.
    EXPECT_EQ(platform::root_log_bound_for(her, {copy_of(her, 1, UINT64_MAX)}), platform::kRootLogBound);
}
