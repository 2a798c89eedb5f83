/*
 * Checks the RFC 3339 formatter and parser against fixed pairs of text and instant. The formatter
 * is tried first, on one day with growing fractions and then at the two ends of the clock, after
 * which far dates go through parse, format and parse again. The last test covers offsets, clamping
 * and refused text on the parser alone. The expected values rest on a system clock that counts
 * signed 64-bit nanoseconds.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(Rfc3339, FewestExactFractionDigitsAndAnExplicitOffset) {
  using namespace std::chrono;
  const sys_days day = 2026y / January / 31;
  const auto at = day + 12h + 34min + 56s;
  struct Case {
    system_clock::duration extra;
    const char* text;
  };
  // Fraction digits come in groups of three: 100ms prints .100 and not .1, 789001us needs six
  // digits and 1ns needs nine. A zero fraction prints no point.
  for (auto [extra, text] : std::initializer_list<Case>{
           {0ns, "2026-01-31T12:34:56+00:00"},
           {789ms, "2026-01-31T12:34:56.789+00:00"},
           {100ms, "2026-01-31T12:34:56.100+00:00"},
           {789001us, "2026-01-31T12:34:56.789001+00:00"},
           {1ns, "2026-01-31T12:34:56.000000001+00:00"},
           {123456789ns, "2026-01-31T12:34:56.123456789+00:00"},
       }) {
    EXPECT_EQ(rfc3339::format_utc(at + extra), text);
  }
  EXPECT_EQ(rfc3339::format_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

// The clock's ends, which the parser gives for dates beyond its range, and their neighbours
// format as real dates; what the parser gives for far dates reads back as the same instant.
TEST(Rfc3339, FormatsTheClocksEndsAndReadsThemBack) {
  using namespace std::chrono;
  using tp = system_clock::time_point;
  struct Case {
    tp at;
    const char* text;
  };
  // Instants before 1970 must round down to the whole second. One nanosecond before the epoch is
  // second -1 plus 999999999ns; rounding toward zero would give second 0 with a negative fraction.
  for (auto [at, text] : std::initializer_list<Case>{
           {tp::min(), "1677-09-21T00:12:43.145224192+00:00"},
           {tp::min() + 1ns, "1677-09-21T00:12:43.145224193+00:00"},
           {tp::max(), "2262-04-11T23:47:16.854775807+00:00"},
           {tp::max() - 1ns, "2262-04-11T23:47:16.854775806+00:00"},
           {tp{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
           {tp{} - 24h, "1969-12-31T00:00:00+00:00"},
       }) {
    EXPECT_EQ(rfc3339::format_utc(at), text);
  }
  for (const char* far :
       {"1000-12-31T23:59:59.99-23:59", "0000-01-01T00:00:00+23:59", "9999-12-31T23:59:59.999999999-23:59"}) {
    const auto at = rfc3339::parse(far);
    ASSERT_TRUE(at) << far;
    // Instants are compared, not texts, because a clamped date prints as the clock's end and not
    // as the date that was read.
    EXPECT_EQ(rfc3339::parse(rfc3339::format_utc(*at)), at) << far;
  }
}

TEST(Rfc3339, ParsesOffsetsAndStaysInRangeFarOut) {
  using namespace std::chrono;
  const auto at = [](auto d) { return system_clock::time_point(duration_cast<system_clock::duration>(d)); };
  EXPECT_EQ(rfc3339::parse("1970-01-01T00:00:00Z"), system_clock::time_point{});
  EXPECT_EQ(rfc3339::parse("1970-01-01T01:00:00+01:00"), system_clock::time_point{});
  // 23:30:00.5 at -00:30 is 00:00:00.5 UTC on the next day, so 500ms after the epoch. The
  // lower-case t is accepted.
  EXPECT_EQ(rfc3339::parse("1969-12-31t23:30:00.5-00:30"), at(500ms));
  EXPECT_EQ(rfc3339::parse("9999-12-31T23:59:59Z"), system_clock::time_point::max());
  EXPECT_EQ(rfc3339::parse("1600-01-01T00:00:00Z"), system_clock::time_point::min());
  // Clamping keeps the order of dates. Year 1600 is about 1.17e19 ns before the epoch, past the
  // 64-bit limit, and a wrapped count would land near 2184, after 2026.
  EXPECT_LT(*rfc3339::parse("1600-01-01T00:00:00Z"), *rfc3339::parse("2026-01-01T00:00:00Z"));
  for (const char* bad : {"", "2026-01-01", "2026-02-30T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:00",
                          "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zx"}) {
    EXPECT_EQ(rfc3339::parse(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace morva
