#pragma once
// The runner's own decisions about its window, free of Qt: title, origin and size in logical
// pixels, scaled by the DPI of the monitor nearest to the origin.

#include <vector>

namespace quarlo::runner {

inline constexpr const char* kWindowTitle = "Quarlo";
inline constexpr int kOriginX = 80;
inline constexpr int kOriginY = 60;
inline constexpr int kWidth = 1100;
inline constexpr int kHeight = 720;

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The window's rectangle in physical pixels at `scale` (DPI / 96): 1.5 gives (120, 90)
// and 1650 × 1080.
PixelRect windowRect(double scale);

// A monitor as the toolkit describes it: its rectangle in physical pixels, its top-left corner
// in the toolkit's device-independent coordinates, and its scale (DPI / 96).
struct MonitorPlace {
  PixelRect physical;
  double logicalX = 0, logicalY = 0;
  double scale = 1;
};

// Where the window goes: the monitor nearest to the physical origin (80, 60) (the first of
// equally near ones), the window's physical rectangle at that monitor's scale, and the same
// rectangle in device-independent coordinates on that monitor, for the toolkit.
struct WindowPlace {
  int monitor = -1;  // -1: no monitor known; the rectangles are those at scale 1
  PixelRect physical;
  PixelRect logical;
};
WindowPlace placeWindow(const std::vector<MonitorPlace>& monitors);

}  // namespace quarlo::runner
