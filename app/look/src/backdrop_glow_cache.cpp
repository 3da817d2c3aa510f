#include "backdrop_glow_cache.h"

#include <algorithm>
#include <cmath>

#include "text_art_painters.h"
#include "text_art_rules.h"

namespace quarlo::look {

void BackdropGlowCache::paint(QPainter& painter, const QColor& background, double width,
                              double height, double t, double intensity) {
  rebuilt_ = false;
  if (width <= 0 || height <= 0) return;
  const double scale = std::max(1e-3, std::abs(painter.deviceTransform().m11()));
  if (image_.isNull() || background != background_ || width != width_ || height != height_ ||
      intensity != intensity_ || scale != scale_)
    rebuild(background, width, height, intensity, scale);

  const auto glow = backdropGlow(width, height, t, intensity);
  const int deviceWidth = static_cast<int>(std::ceil(width * scale));
  const int deviceHeight = static_cast<int>(std::ceil(height * scale));
  const int maxOffset = image_.width() - deviceWidth;
  const int offset = std::clamp(static_cast<int>(std::lround(centreInImage_ - glow.centreX * scale)),
                                0, maxOffset);
  painter.drawImage(QPointF(0, 0), image_, QRectF(offset, 0, deviceWidth, deviceHeight));
}

void BackdropGlowCache::rebuild(const QColor& background, double width, double height,
                                double intensity, double scale) {
  rebuilt_ = true;
  background_ = background;
  width_ = width;
  height_ = height;
  intensity_ = intensity;
  scale_ = scale;
  const int deviceWidth = static_cast<int>(std::ceil(width * scale));
  const int deviceHeight = static_cast<int>(std::ceil(height * scale));
  const int swing = static_cast<int>(std::ceil(2 * kBackdropGlowSwing * width * scale)) + 2;
  image_ = QImage(deviceWidth + swing, deviceHeight, QImage::Format_RGB32);
  image_.fill(background);
  // The glow at its rightmost place, plus one pixel; each frame's offset then lies in the
  // picture's spare width.
  centreInImage_ = (0.5 + kBackdropGlowSwing) * width * scale + 1;
  auto glow = backdropGlow(width, height, 0.0, intensity);
  glow.centreX = centreInImage_;
  glow.centreY *= scale;
  glow.radius *= scale;
  QPainter painter(&image_);
  paintBackdropGlow(painter, glow);
  painter.end();
  image_.setDevicePixelRatio(scale);
}

}  // namespace quarlo::look
