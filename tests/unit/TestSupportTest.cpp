// The test support itself: a program a test starts never outlives the test, however the test
// ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/TestSupport.hpp"

namespace fennock::test {
namespace {

constexpr const char* kMarkerVariable = "FENNOCK_TEST_SUPPORT_MARKER";

// Run only as the child of the test below: starts a program and dies at once, with no
// destructor run, as a test killed by a time-out does.
TEST(TestSupportHelper, DISABLED_StartsAProgramAndIsKilled) {
    const char* marker = std::getenv(kMarkerVariable);
    ASSERT_NE(marker, nullptr);
    Process sleeper("sleep", {marker});
    ASSERT_TRUE(eventually([&] { return !processesWithArgument(marker).empty(); }, 30s));
    ::kill(::getpid(), SIGKILL);
}

TEST(TestSupport, AProgramStartedByAKilledTestEndsWithIt) {
    const std::string marker = "1000." + std::to_string(::getpid()) + "7";
    RunOptions options;
    options.env[kMarkerVariable] = marker;
    RunResult helper = run("/proc/self/exe",
                           {"--gtest_also_run_disabled_tests",
                            "--gtest_filter=TestSupportHelper.DISABLED_StartsAProgramAndIsKilled"},
                           options);
    EXPECT_EQ(helper.status, 128 + SIGKILL) << helper.out << helper.err;
    EXPECT_TRUE(eventually([&] { return processesWithArgument(marker).empty(); }, 30s));
}

}  // namespace
}  // namespace fennock::test
