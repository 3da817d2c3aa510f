/*
 * Draws the emblem as a transparent layer and keeps it moving. Ticks arrive in onTick, where
 * clock_ decides whether one is worth a repaint, and paint then builds the whole picture from the
 * clock's seconds, the intensity and the connecting flag. The first paint, a change of application
 * state and the motion setting each yield a ticker command, which apply carries out.
 */
#include "text_art_emblem.h"

#include <QGuiApplication>
#include <QPainter>

#include "app_lifecycle.h"
#include "motion_setting.h"
#include "text_art_painters.h"

namespace quarlo::look {

TextArtEmblem::TextArtEmblem(QQuickItem* parent)
    : QQuickPaintedItem(parent), ticker_([this](qint64 ms) { onTick(ms); }) {
  setAntialiasing(true);
  // Never blended into a cached texture of the page: the emblem is its own layer.
  setFillColor(Qt::transparent);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(app, &QGuiApplication::applicationStateChanged, this, &TextArtEmblem::onLifecycle);
  connect(&MotionSetting::instance(), &MotionSetting::changed, this, [this] {
    apply(clock_.setAnimationsDisabled(MotionSetting::instance().animationsDisabled()));
  });
}

TextArtEmblem::~TextArtEmblem() { ticker_.stop(); }

void TextArtEmblem::setIntensity(qreal value) {
  // qFuzzyCompare is relative and so useless around zero; adding 1.0 makes 0 and 1e-13 count as
  // equal.
  if (qFuzzyCompare(intensity_ + 1.0, value + 1.0)) return;
  intensity_ = value;
  emit intensityChanged();
  update();
}

void TextArtEmblem::setConnecting(bool value) {
  if (connecting_ == value) return;
  connecting_ = value;
  emit connectingChanged();
  update();
}

void TextArtEmblem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // The grid is 76 cells wide and 30 rows of 1.9 cell widths tall, and 57 / 76 = 0.75. setHeight
  // enters this method again with the same width, so the comparison below ends the recursion.
  const qreal wanted = 0.75 * newGeometry.width();
  setImplicitHeight(wanted);
  if (!qFuzzyCompare(newGeometry.height() + 1.0, wanted + 1.0)) setHeight(wanted);
}

void TextArtEmblem::paint(QPainter* painter) {
  paintEmblemFrame(*painter, width(), emblemFrame(clock_.seconds(), intensity_, connecting_));
  if (!firstFrameQueued_) {
    firstFrameQueued_ = true;
    // Painting may run on the render thread; the clock lives on the UI thread.
    QMetaObject::invokeMethod(this, &TextArtEmblem::onFirstFrame, Qt::QueuedConnection);
  }
}

void TextArtEmblem::onFirstFrame() { apply(clock_.onFirstFrame(MotionSetting::instance().animationsDisabled())); }

void TextArtEmblem::onLifecycle(Qt::ApplicationState state) {
  apply(clock_.onLifecycle(lifecycleFromQt(state)));
}

void TextArtEmblem::onTick(qint64 elapsedMs) {
  if (!clock_.onTick(elapsedMs, sharedFrameMs())) return;
  emit clockChanged();
  update();
}

void TextArtEmblem::apply(TickerCommand command) {
  if (command == TickerCommand::Start) {
    ticker_.stop();
    ticker_.start();
  } else if (command == TickerCommand::Stop) {
    ticker_.stop();
  }
  emit clockChanged();
  update();
}

}  // namespace quarlo::look
