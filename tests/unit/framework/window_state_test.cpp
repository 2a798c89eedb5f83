/*
 * Checks how a saved window state, read as loose JSON, is laid over a configured geometry. The
 * flags choose which groups of values may be taken from the saved state, and what is missing or
 * unusable keeps its configured value. Both tests call one pure function, so no window or file is
 * involved.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "framework/plugins.h"

namespace morva::framework {
namespace {

constexpr unsigned kAll = kStateSize | kStatePosition | kStateMaximized;
constexpr int kMax = kMaxRestoredExtent;

TEST(WindowState, RestoredSizesAreBoundedAndPositive) {
  const Geometry configured{10, 20, 1280, 800, false};
  // `huge` does not fit a signed 64-bit integer and `lowest` has no positive counterpart in one,
  // so a clamp that first converts or negates carelessly would go wrong on them.
  const auto huge = std::numeric_limits<std::uint64_t>::max();
  const auto lowest = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Json saved;
    int x, y, width, height;
  };
  // Each coordinate is clamped by itself to the range from -kMax to kMax, but width and height are
  // taken only as a pair. In the last case 1000.5 is no integer, so the good height of 700 is
  // dropped with it, and the text "40" leaves x at 10.
  const Case cases[] = {
      {{{"x", 40}, {"y", -30}, {"width", 1000}, {"height", 700}}, 40, -30, 1000, 700},
      {{{"width", 2147483647}, {"height", 2147483647}}, 10, 20, kMax, kMax},
      {{{"width", huge}, {"height", 900}}, 10, 20, kMax, 900},
      {{{"x", huge}, {"y", lowest}}, kMax, -kMax, 1280, 800},
      // A size that is not positive, or half of one, leaves the configured size.
      {{{"width", -5}, {"height", 700}}, 10, 20, 1280, 800},
      {{{"width", 1000}, {"height", 0}}, 10, 20, 1280, 800},
      {{{"width", 1000}}, 10, 20, 1280, 800},
      {{{"width", 1000.5}, {"height", 700}, {"x", "40"}}, 10, 20, 1280, 800},
  };
  for (const auto& c : cases) {
    Geometry g = restored_geometry(configured, c.saved, kAll);
    EXPECT_EQ((std::array{g.x, g.y, g.width, g.height}), (std::array{c.x, c.y, c.width, c.height})) << c.saved;
  }
}

TEST(WindowState, OnlyTheFlaggedValuesAreRestored) {
  const Json saved{{"x", 1}, {"y", 2}, {"width", 1000}, {"height", 700}, {"maximized", true}};
  // Starting from an empty geometry, a value that is still zero shows that its flag held it back.
  Geometry g = restored_geometry({}, saved, kStateSize);
  EXPECT_EQ((std::array{g.x, g.y, g.width, g.height}), (std::array{0, 0, 1000, 700}));
  EXPECT_FALSE(g.maximized);
  g = restored_geometry({}, saved, kStatePosition | kStateMaximized);
  EXPECT_EQ((std::array{g.x, g.y, g.width, g.height}), (std::array{1, 2, 0, 0}));
  EXPECT_TRUE(g.maximized);
}

}  // namespace
}  // namespace morva::framework
