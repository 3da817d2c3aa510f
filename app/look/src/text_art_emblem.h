/*
 * Declares a QML item for the character emblem. Its picture follows from intensity_, connecting_
 * and clock_; the private handlers feed events into the clock, and apply() passes the resulting
 * command to ticker_, which reports elapsed time to onTick(). The clock, still and ticking
 * properties are views of clock_ and share one change signal.
 */
#pragma once
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "frame_clocks.h"
#include "frame_ticker.h"

namespace quarlo::look {

// The emblem as a grid of characters on its own layer; always 0.75 times as high as wide.
class TextArtEmblem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal intensity READ intensity WRITE setIntensity NOTIFY intensityChanged)
  Q_PROPERTY(bool connecting READ connecting WRITE setConnecting NOTIFY connectingChanged)
  Q_PROPERTY(qreal clock READ clock NOTIFY clockChanged)
  Q_PROPERTY(bool still READ still NOTIFY clockChanged)
  Q_PROPERTY(bool ticking READ ticking NOTIFY clockChanged)

 public:
  explicit TextArtEmblem(QQuickItem* parent = nullptr);
  ~TextArtEmblem() override;

  qreal intensity() const { return intensity_; }
  void setIntensity(qreal value);
  bool connecting() const { return connecting_; }
  void setConnecting(bool value);
  // In seconds, the unit emblemFrame() works in.
  qreal clock() const { return clock_.seconds(); }
  bool still() const { return clock_.still(); }
  bool ticking() const { return clock_.ticking(); }

  void paint(QPainter* painter) override;

 signals:
  void intensityChanged();
  void connectingChanged();
  void clockChanged();

 protected:
  // Derives the height from the width, so a different height set from outside is replaced.
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void onFirstFrame();
  void onLifecycle(Qt::ApplicationState state);
  void onTick(qint64 elapsedMs);
  void apply(TickerCommand command);

  qreal intensity_ = 0.0;
  bool connecting_ = false;
  // Set by the first paint() and not reset, so the first frame is reported once per item.
  bool firstFrameQueued_ = false;
  EmblemClock clock_;
  // Declared last so that it is destroyed before clock_, which its callback uses.
  FrameTicker ticker_;
};

}  // namespace quarlo::look
