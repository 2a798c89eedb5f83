#include "base/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace morva::fd_limit {
namespace {

TEST(DescriptorLimit, TheSoftLimitRisesTowardTheHardOneUpToTheCeilingAndNeverFalls) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlim_t hard = before.rlim_max;
  const rlim_t top = hard == RLIM_INFINITY ? ceiling : std::min<rlim_t>(hard, ceiling);
  ASSERT_GE(top, 1024u) << "this machine's hard limit is below a login's soft one";
  struct Case {
    rlim_t soft, after;
  };
  const Case cases[] = {
      {1024, top},  // a fresh login
      {top, top},
      {hard, hard},  // above the ceiling already: stays
  };
  for (const auto& [soft, after] : cases) {
    SCOPED_TRACE(soft);
    rlimit set = before;
    set.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &set), 0);
    EXPECT_EQ(raise(), after);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, after);
    EXPECT_EQ(now.rlim_max, hard);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace morva::fd_limit
