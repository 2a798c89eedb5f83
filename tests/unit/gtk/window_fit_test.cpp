#include "platform/gtk/window_fit.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using morva::framework::Geometry;
using morva::gtk::fit_window;
using morva::gtk::FrameExtents;
using morva::gtk::Placement;
using morva::gtk::ScreenArea;

constexpr int kBar = 25;
constexpr FrameExtents kFrame{1, 1, 20, 5};  // borders of 1, a title bar of 20, a bottom edge of 5
constexpr ScreenArea kLaptop{0, 0, 1024, 768};

auto as_tuple(const Placement& p) { return std::tuple(p.x, p.y, p.width, p.height); }

TEST(WindowFit, KeepsWhatFitsAndFitsWhatDoesNot) {
  struct Case {
    const char* what;
    Geometry page;
    ScreenArea area;
    Placement want;
  };
  const Case cases[] = {
      {"room enough: as asked", {10, 50, 1000, 600}, kLaptop, {10, 50, 1000, 625}},
      // Left a pixel short of the area's height: a window covering it is taken for maximized.
      {"larger both ways: the work area less a pixel", {500, 250, 1500, 925}, kLaptop, {0, 1, 1022, 742}},
      {"too tall only: as wide, moved up", {10, 300, 980, 900}, kLaptop, {10, 0, 980, 743}},
      {"past the far edges: moved back", {900, 700, 960, 600}, kLaptop, {62, 118, 960, 625}},
      {"before the near edges of a monitor on the right", {-3000, -40, 1000, 600}, {1600, 24, 1024, 744},
       {1600, 24, 1000, 625}},
      // The minimum wins over a screen smaller than it; the frame starts at the area's corner.
      {"smaller screen than the minimum", {300, 200, 1500, 925}, {0, 0, 800, 560}, {0, 0, 960, 625}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_tuple(fit_window(c.page, kBar, kFrame, c.area, 960, 600)), as_tuple(c.want)) << c.what;
  }
}

}  // namespace
