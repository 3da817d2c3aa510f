#pragma once
// The backdrop's frame for Qt Quick's software renderer. The renderer draws what lies under
// opaque items through a clip of many rectangles, and Qt's raster engine blends an image
// through such a clip span by span on its thread pool; copied one clip rectangle at a time, the
// same pixels take its plain-copy path on the render thread.
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QQuickWindow>
#include <QSGRenderNode>

namespace quarlo::look {

// Draws `frame` with its top left at `origin` (the painter's world coordinates), only inside
// `region`, one rectangle at a time: the same pixels as a clip of the whole region.
void copyFrameByRectangles(QPainter& painter, const QImage& frame, QPointF origin,
                           const QRegion& region);

class BackdropCopyNode : public QSGRenderNode {
 public:
  explicit BackdropCopyNode(QQuickWindow* window) : window_(window) {}

  // The picture to paint the next frame into, of the item's size at the window's pixel ratio
  // (kept between frames; a new one only for a new size, ratio or opacity).
  QImage& frameFor(QSizeF size, qreal pixelRatio, bool opaque);

  void render(const RenderState* state) override;
  RenderingFlags flags() const override;
  QRectF rect() const override { return QRectF(QPointF(0, 0), size_); }
  StateFlags changedStates() const override { return {}; }

 private:
  QQuickWindow* window_;
  QImage frame_;
  QSizeF size_;
  bool opaque_ = false;
};

}  // namespace quarlo::look
