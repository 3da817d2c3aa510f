/*
 * Keeps one raster picture between frames and draws it with the painter Qt Quick's software
 * renderer lends out. frameFor() must come first: it sets the picture, size and opacity that
 * flags(), rect() and render() then read.
 */
#include "backdrop_copy_node.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cmath>

namespace quarlo::look {

void copyFrameByRectangles(QPainter& painter, const QImage& frame, QPointF origin,
                           const QRegion& region) {
  for (const QRect& piece : region) {
    painter.setClipRect(piece, Qt::ReplaceClip);
    painter.drawImage(origin, frame);
  }
  painter.setClipping(false);
}

QImage& BackdropCopyNode::frameFor(QSizeF size, qreal pixelRatio, bool opaque) {
  // Rounds up so a fractional edge still gets a pixel: 100.5 wide at ratio 1.5 is 150.75, hence
  // 151.
  const QSize pixels(static_cast<int>(std::ceil(size.width() * pixelRatio)),
                     static_cast<int>(std::ceil(size.height() * pixelRatio)));
  const auto format = opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
  if (frame_.size() != pixels || frame_.format() != format || frame_.devicePixelRatio() != pixelRatio) {
    frame_ = QImage(pixels, format);
    frame_.setDevicePixelRatio(pixelRatio);
  }
  // An opaque picture keeps the previous frame's pixels, so its painter must cover all of it.
  if (!opaque) frame_.fill(Qt::transparent);
  size_ = size;
  opaque_ = opaque;
  return frame_;
}

QSGRenderNode::RenderingFlags BackdropCopyNode::flags() const {
  RenderingFlags flags = BoundedRectRendering;
  if (opaque_) flags |= OpaqueRendering;
  return flags;
}

void BackdropCopyNode::render(const RenderState* state) {
  auto* painter = static_cast<QPainter*>(
      window_->rendererInterface()->getResource(window_, QSGRendererInterface::PainterResource));
  if (!painter || frame_.isNull()) return;
  const QRegion* dirty = state->clipRegion();
  const QTransform world = matrix()->toTransform();
  painter->setOpacity(inheritedOpacity());
  // Source overwrites the target, which is right only at full opacity; at 0.5 what lies beneath
  // must show through.
  painter->setCompositionMode(opaque_ && inheritedOpacity() >= 1.0 ? QPainter::CompositionMode_Source
                                                                   : QPainter::CompositionMode_SourceOver);
  // True for identity or a pure move. The offset goes in as the origin, so the painter's transform
  // is reset lest it count twice.
  if (world.type() <= QTransform::TxTranslate) {
    painter->setWorldTransform(QTransform());
    copyFrameByRectangles(*painter, frame_, QPointF(world.dx(), world.dy()),
                          dirty ? *dirty : QRegion(world.mapRect(rect()).toAlignedRect()));
    return;
  }
  // Scaled or turned: the renderer's own clip and a transformed draw, as any painted item.
  painter->setWorldTransform(QTransform());
  // Set before the world transform, which would otherwise scale or turn the clip too.
  if (dirty) painter->setClipRegion(*dirty);
  painter->setWorldTransform(world);
  painter->drawImage(rect(), frame_);
}

}  // namespace quarlo::look
