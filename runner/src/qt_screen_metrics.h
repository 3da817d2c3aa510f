#pragma once
// The screen-metrics plug-in on Qt's screens.
#include "appcore/screen_metrics.h"

namespace quarlo::runner {

class QtScreenMetrics final : public app::ScreenMetrics {
 public:
  double scaleNearest(QPoint point) const override;
  QRect workAreaNearest(QPoint point) const override;
};

}  // namespace quarlo::runner
