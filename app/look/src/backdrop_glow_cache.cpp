/*
 * Keeps the picture of one look and copies a shifted part of it for each frame, so a sliding glow
 * needs no new gradient. prepare starts the drawing on another thread, and paint takes that result
 * if its look matches or draws the picture itself. The worker touches no member: it gets a copy of
 * the look and hands its picture over through the future.
 */
#include "backdrop_glow_cache.h"

#include <algorithm>
#include <cmath>

#include "text_art_painters.h"
#include "text_art_rules.h"

namespace quarlo::look {

GlowPicture drawGlowPicture(const GlowLook& look) {
  GlowPicture picture;
  picture.look = look;
  const double width = look.width, height = look.height, scale = look.scale;
  const int deviceWidth = static_cast<int>(std::ceil(width * scale));
  const int deviceHeight = static_cast<int>(std::ceil(height * scale));
  // Spare width for the glow's whole travel from left to right, plus two pixels for rounding: a
  // travel of 38.4 device pixels gives 39 + 2 = 41.
  const int swing = static_cast<int>(std::ceil(2 * kBackdropGlowSwing * width * scale)) + 2;
  QImage image(deviceWidth + swing, deviceHeight, QImage::Format_RGB32);
  image.fill(look.background);
  // The glow at its rightmost place, plus one pixel; each frame's offset then lies in the
  // picture's spare width.
  picture.centreInImage = (0.5 + kBackdropGlowSwing) * width * scale + 1;
  auto glow = backdropGlow(width, height, 0.0, look.intensity);
  glow.centreX = picture.centreInImage;
  glow.centreY *= scale;
  glow.radius *= scale;
  QPainter painter(&image);
  paintBackdropGlow(painter, glow);
  painter.end();
  // Set only after painting, because the glow was already scaled to device pixels and the ratio
  // would scale it a second time.
  image.setDevicePixelRatio(scale);
  picture.image = std::move(image);
  return picture;
}

BackdropGlowCache::~BackdropGlowCache() {
  if (pending_.valid()) pending_.wait();
}

void BackdropGlowCache::prepare(const GlowLook& look) {
  if (look.width <= 0 || look.height <= 0 || look.scale <= 0) return;
  if (picture_.look == look || (pending_.valid() && pendingLook_ == look)) return;
  if (pending_.valid()) pending_.wait();  // a look overtaken before its picture was used
  pendingLook_ = look;
  pending_ = std::async(std::launch::async, [look]() noexcept {
    // Painting into an image raises nothing; a picture that could not be made stays null
    // and the paint draws it again on its own thread.
    try {
      return drawGlowPicture(look);
    } catch (...) {
      return GlowPicture{};
    }
  });
}

void BackdropGlowCache::paint(QPainter& painter, const QColor& background, double width,
                              double height, double t, double intensity) {
  rebuilt_ = false;
  tookPrepared_ = false;
  if (width <= 0 || height <= 0) return;
  const double scale = std::max(1e-3, std::abs(painter.deviceTransform().m11()));
  const GlowLook look{background, width, height, intensity, scale};
  if (picture_.image.isNull() || picture_.look != look) {
    rebuilt_ = true;
    if (pending_.valid() && pendingLook_ == look) {
      // get waits for a drawing still under way and leaves the future empty, so a later prepare
      // has nothing to wait for.
      picture_ = pending_.get();
      tookPrepared_ = picture_.look == look && !picture_.image.isNull();
    }
    if (picture_.image.isNull() || picture_.look != look) picture_ = drawGlowPicture(look);
  }

  const auto glow = backdropGlow(width, height, t, intensity);
  const int deviceWidth = static_cast<int>(std::ceil(width * scale));
  const int deviceHeight = static_cast<int>(std::ceil(height * scale));
  const int maxOffset = picture_.image.width() - deviceWidth;
  // At its rightmost place the glow gives offset 1; ten device pixels further left it gives 11.
  // The clamp keeps the copied part inside the picture.
  const int offset = std::clamp(
      static_cast<int>(std::lround(picture_.centreInImage - glow.centreX * scale)), 0, maxOffset);
  painter.drawImage(QPointF(0, 0), picture_.image, QRectF(offset, 0, deviceWidth, deviceHeight));
}

}  // namespace quarlo::look
