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

TEST(Rfc3339, ParsesOffsetsAndStaysInRangeFarOut) {
  using namespace std::chrono;
  const auto at = [](auto d) { return system_clock::time_point(duration_cast<system_clock::duration>(d)); };
  EXPECT_EQ(rfc3339::parse("1970-01-01T00:00:00Z"), system_clock::time_point{});
  EXPECT_EQ(rfc3339::parse("1970-01-01T01:00:00+01:00"), system_clock::time_point{});
  EXPECT_EQ(rfc3339::parse("1969-12-31t23:30:00.5-00:30"), at(500ms));
  EXPECT_EQ(rfc3339::parse("9999-12-31T23:59:59Z"), system_clock::time_point::max());
  EXPECT_EQ(rfc3339::parse("1600-01-01T00:00:00Z"), system_clock::time_point::min());
  EXPECT_LT(*rfc3339::parse("1600-01-01T00:00:00Z"), *rfc3339::parse("2026-01-01T00:00:00Z"));
  for (const char* bad : {"", "2026-01-01", "2026-02-30T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:00",
                          "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zx"}) {
    EXPECT_EQ(rfc3339::parse(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace morva
