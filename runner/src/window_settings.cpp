/*
 * Scales the logical window constants to rounded physical pixels.
 */
#include "window_settings.h"

#include <cmath>

namespace quarlo::runner {

PixelRect windowRect(double scale) {
  // Negated so that NaN falls back to 1 too.
  if (!(scale > 0)) scale = 1;
  auto px = [scale](int logical) { return static_cast<int>(std::lround(logical * scale)); };
  return {px(kOriginX), px(kOriginY), px(kWidth), px(kHeight)};
}

}  // namespace quarlo::runner
