#include <gtest/gtest.h>

#include "platform/linux/desktop_services.h"

namespace morva::linux_desktop {
namespace {

TEST(BadgeCount, OnlyADecimalNumberShowsACount) {
  const struct {
    std::optional<std::string> label;
    std::optional<std::int64_t> count;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // past int64
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"new", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(badge_count(c.label), c.count) << c.label.value_or("<none>");
}

}  // namespace
}  // namespace morva::linux_desktop
