#include "base/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "support/soft_limit.h"

namespace morva::fd_limit {
namespace {

TEST(DescriptorLimit, TheSoftLimitRisesTowardTheHardOneUpToTheCeilingAndNeverFalls) {
  struct Case {
    std::uint64_t soft, hard, after;
  };
  const Case cases[] = {
      {1'024, 20'000, 20'000},          // a fresh login under a modest hard limit
      {1'024, 524'288, ceiling},        // systemd's hard limit: capped
      {1'024, unlimited, ceiling},      // no hard limit: capped
      {20'000, 20'000, 20'000},         // already at the hard limit
      {30'000, 100'000, ceiling},       // between the two
      {100'000, 524'288, 100'000},      // above the ceiling already: stays
      {unlimited, unlimited, unlimited},
      {256, 256, 256},                  // a service's equal limits
  };
  for (const auto& [soft, hard, after] : cases) {
    SCOPED_TRACE(testing::Message() << soft << "/" << hard);
    EXPECT_EQ(decide(soft, hard), after);
  }
}

TEST(DescriptorLimit, RaiseSetsWhatTheDecisionSaysAndLeavesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlim_t hard = before.rlim_max;
  const test::SoftLimit lowered(512);  // put back when the test ends, however it ends
  ASSERT_TRUE(lowered.ok());

  const std::uint64_t want = decide(512, hard == RLIM_INFINITY ? unlimited : hard);
  EXPECT_EQ(raise(), want);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, static_cast<rlim_t>(want));
  EXPECT_EQ(now.rlim_max, hard);
}

}  // namespace
}  // namespace morva::fd_limit
