#pragma once
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "backdrop_glow_cache.h"
#include "frame_clocks.h"
#include "frame_ticker.h"

namespace quarlo::look {

// The moving character field behind a screen. Its children (the screen's content) lie on
// top; the field repaints only its own layer, never them.
class TextArtBackdrop : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal intensity READ intensity WRITE setIntensity NOTIFY intensityChanged)
  Q_PROPERTY(qreal clock READ clock NOTIFY clockChanged)
  Q_PROPERTY(bool ticking READ ticking NOTIFY clockChanged)
  Q_PROPERTY(bool animationsDisabled READ animationsDisabled NOTIFY clockChanged)
  // The page colour under the field. An opaque one is painted first and the layer marked
  // opaque, so the renderer copies it instead of blending it over the window's own fill.
  Q_PROPERTY(QColor background READ background WRITE setBackground NOTIFY backgroundChanged)

 public:
  explicit TextArtBackdrop(QQuickItem* parent = nullptr);
  ~TextArtBackdrop() override;

  qreal intensity() const { return intensity_; }
  void setIntensity(qreal value);
  qreal clock() const { return clock_.milliseconds(); }
  bool ticking() const { return clock_.ticking(); }
  bool animationsDisabled() const { return clock_.animationsDisabled(); }
  QColor background() const { return fillColor(); }
  void setBackground(const QColor& colour);

  void paint(QPainter* painter) override;

 signals:
  void intensityChanged();
  void clockChanged();
  void backgroundChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  // With the software renderer the frame is painted into a node of ours that copies it rectangle
  // by rectangle; other renderers take the painted item's texture.
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

 private:
  void readMotionSetting();
  // Once the look is known the glow's picture is drawn beside the UI thread's other work.
  void prepareGlow();
  void onLifecycle(Qt::ApplicationState state);
  void onTick(qint64 elapsedMs);
  void apply(TickerCommand command);

  qreal intensity_ = 0.0;
  BackdropClock clock_;
  BackdropGlowCache glow_;
  // Declared after clock_ and so destroyed before it; its callback reaches clock_ through
  // onTick().
  FrameTicker ticker_;
};

}  // namespace quarlo::look
