#pragma once
// The monitors' sizes and scales (a plug-in of the runner in the product).
#include <QPoint>
#include <QRect>

namespace quarlo::app {

class ScreenMetrics {
 public:
  virtual ~ScreenMetrics() = default;
  // The scale (DPI / 96) of the monitor nearest to a point of the virtual desktop.
  virtual double scaleNearest(QPoint point) const = 0;
  // That monitor's usable area, in logical pixels.
  virtual QRect workAreaNearest(QPoint point) const = 0;
};

}  // namespace quarlo::app
