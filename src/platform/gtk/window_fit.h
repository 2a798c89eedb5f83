#pragma once
// Where a window goes on a screen: its saved or wanted bounds fitted to the room there is.

#include "framework/window.h"

namespace morva::gtk {

// The sizes of the window manager's frame around a window (title bar and borders).
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// A window's place and size as the toolkit takes them: the position of its frame's top-left
// corner and the size inside the frame, menu bar included.
struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
};

// A rectangle of the screen: a monitor's work area.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window for the page bounds `page` (its place and the page's size), with a menu bar of
// `bar_height` above the page and `frame` around both: as large as the page asks, but with the
// whole frame inside `area`, and the page no smaller than `min_width` by `min_height`, which
// wins where the area is smaller still (the frame then starts at the area's top-left corner).
// A window as large as the area both ways looks maximized to some window managers (xfwm4
// maximizes one that maps so): one that is fitted stays a pixel short of the area's height.
Placement fit_window(const framework::Geometry& page, int bar_height, const FrameExtents& frame, const ScreenArea& area,
                     int min_width, int min_height);

}  // namespace morva::gtk
