/*
 * Checks the version parser, its printer and the ordering of parsed versions. Text goes through
 * SemVer::parse, which gives an empty result for malformed input, and the tests then look at the
 * parts or compare two parsed values.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace morva::base {
namespace {

TEST(SemVer, ParsesEveryPart) {
  auto v = SemVer::parse("0.1.14");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 14u);
  EXPECT_EQ(v->pre, "");
  EXPECT_EQ(v->build, "");

  auto full = SemVer::parse("10.20.30-rc.1-x.007x+build.007.sha-1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre, "rc.1-x.007x");
  EXPECT_EQ(full->build, "build.007.sha-1");
  EXPECT_EQ(full->to_string(), "10.20.30-rc.1-x.007x+build.007.sha-1");

  // This is 2^64 - 1, the largest number a part can hold; one more is refused in the next test.
  auto max = SemVer::parse("18446744073709551615.0.0");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->major, 18446744073709551615u);
}

TEST(SemVer, RefusesMalformedText) {
  // Leading zeros are refused in the three numbers and in all-digit pre-release parts such as 01,
  // though the build part 007 passed above.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "-1.2.3",
                           "+1.2.3", " 1.2.3", "1.2.3 ", "v1.2.3", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                           "1.2.3-01", "1.2.3-a.00", "1.2.3-a_b", "1.2.3+a..b", "1.2.3+a+b",
                           "1.2.3-é", "1..3", "1.2.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(SemVer::parse(text)) << '"' << text << '"';
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next, as the semantic-versioning rules give it.
  const std::vector<const char*> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",       "1.1.0",
      "1.10.0",      "2.0.0-0",        "2.0.0-9",          "2.0.0-10",    "2.0.0-99999999999999999999",
      "2.0.0-A",     "2.0.0-a",        "2.0.0"};
  // Neighbours are enough if the order is transitive. Numeric parts compare by value, 9 below 10,
  // even when twenty digits do not fit in 64 bits.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto lo = SemVer::parse(ascending[i]), hi = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(lo && hi) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_TRUE(*lo < *hi) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(*hi > *lo) << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(SemVer, BuildMetadataDoesNotCount) {
  auto a = SemVer::parse("1.2.3+one"), b = SemVer::parse("1.2.3+two"), c = SemVer::parse("1.2.3");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(*a == *c);
  // The three-way comparison must agree with ==, or sorted containers and equality would differ.
  EXPECT_TRUE((*a <=> *b) == 0);
  EXPECT_FALSE(*SemVer::parse("1.2.3-a+x") == *c);
}

}  // namespace
}  // namespace morva::base
