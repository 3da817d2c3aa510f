/*
 * Works out where the window goes and how big it is, in plain arithmetic with no toolkit calls.
 * placeWindow picks the monitor nearest the origin by squared distance, then windowRect scales the
 * fixed numbers by that monitor's scale.
 */
#include "window_settings.h"

#include <cmath>

namespace quarlo::runner {

PixelRect windowRect(double scale) {
  // Written as a negation so that NaN falls back to 1 along with zero and negative scales.
  if (!(scale > 0)) scale = 1;
  auto px = [scale](int logical) { return static_cast<int>(std::lround(logical * scale)); };
  return {px(kOriginX), px(kOriginY), px(kWidth), px(kHeight)};
}

namespace {

// Squared distance from a point to a rectangle (0 inside it).
double distance2(const PixelRect& r, double x, double y) {
  const double dx = x < r.x ? r.x - x : (x >= r.x + r.width ? x - (r.x + r.width - 1) : 0);
  const double dy = y < r.y ? r.y - y : (y >= r.y + r.height ? y - (r.y + r.height - 1) : 0);
  return dx * dx + dy * dy;
}

}  // namespace

WindowPlace placeWindow(const std::vector<MonitorPlace>& monitors) {
  WindowPlace place;
  double best = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const double d = distance2(monitors[i].physical, kOriginX, kOriginY);
    // Strict comparison keeps the first of equally near monitors.
    if (place.monitor < 0 || d < best) {
      place.monitor = static_cast<int>(i);
      best = d;
    }
  }
  if (place.monitor < 0) {
    place.physical = place.logical = windowRect(1);
    return place;
  }
  const MonitorPlace& m = monitors[size_t(place.monitor)];
  const double scale = m.scale > 0 ? m.scale : 1;
  // At scale 1.25 with the monitor's corner at (0, 200), physical (100, 75) becomes logical 100 /
  // 1.25 = 80 and 200 + (75 - 200) / 1.25 = 100.
  place.physical = windowRect(scale);
  // The toolkit measures a monitor from its own top-left corner in its own units.
  place.logical = {static_cast<int>(std::lround(m.logicalX + (place.physical.x - m.physical.x) / scale)),
                   static_cast<int>(std::lround(m.logicalY + (place.physical.y - m.physical.y) / scale)), kWidth,
                   kHeight};
  return place;
}

}  // namespace quarlo::runner
