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

}  // namespace
}  // namespace morva
