/*
 * Works out the size first and then the place that size allows, in 64 bits so that sums of large
 * saved bounds do not overflow.
 */
#include "platform/gtk/window_fit.h"

#include <algorithm>
#include <cstdint>

namespace morva::gtk {

Placement fit_window(const framework::Geometry& page, int bar_height, const FrameExtents& frame, const ScreenArea& area,
                     int min_width, int min_height) {
  const std::int64_t room_width = std::int64_t{area.width} - frame.left - frame.right;
  const std::int64_t room_height = std::int64_t{area.height} - frame.top - frame.bottom;
  std::int64_t width = std::min<std::int64_t>(page.width, room_width);
  std::int64_t height = std::min<std::int64_t>(std::int64_t{page.height} + bar_height, room_height);
  // On a 1000 by 800 area with no frame or bar, a page of 1200 by 900 is cut to 1000 by 800 and
  // leaves here as 1000 by 799.
  if (width >= room_width && height >= room_height) height = room_height - 1;
  width = std::max<std::int64_t>({width, min_width, 1});
  height = std::max<std::int64_t>({height, std::int64_t{min_height} + bar_height, 1});
  // Back from the far edge, then from the near one.
  const auto place = [](std::int64_t at, int start, int length, std::int64_t size) {
    // A frame 300 long wanted at 900 on a 1000 long area from 0 moves back to 700.
    return static_cast<int>(
        std::max<std::int64_t>(std::min<std::int64_t>(at, std::int64_t{start} + length - size), start));
  };
  return Placement{place(page.x, area.x, area.width, width + frame.left + frame.right),
                   place(page.y, area.y, area.height, height + frame.top + frame.bottom), static_cast<int>(width),
                   static_cast<int>(height)};
}

}  // namespace morva::gtk
