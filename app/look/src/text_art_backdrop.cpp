/*
 * Paints the moving backdrop, driven by a clock that tells the ticker when to run. Ticker,
 * lifecycle and motion events pass through the clock, and a step it accepts requests a repaint.
 * Opaque backgrounds use the cached glow with the text on top; others paint the full frame each
 * time. Changes of colour, size, intensity, window or pixel ratio prepare a new glow ahead of the
 * paint.
 */
#include "text_art_backdrop.h"

#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "app_lifecycle.h"
#include "backdrop_copy_node.h"
#include "motion_setting.h"
#include "text_art_painters.h"

namespace quarlo::look {

TextArtBackdrop::TextArtBackdrop(QQuickItem* parent)
    : QQuickPaintedItem(parent), ticker_([this](qint64 ms) { onTick(ms); }) {
  setFillColor(Qt::transparent);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(app, &QGuiApplication::applicationStateChanged, this, &TextArtBackdrop::onLifecycle);
  // The setting as last read: never a wait for the system on this thread.
  apply(clock_.setAnimationsDisabled(MotionSetting::instance().animationsDisabled()));
  connect(&MotionSetting::instance(), &MotionSetting::changed, this, &TextArtBackdrop::readMotionSetting);
}

// Stopped before the members go, because the ticker's callback uses the clock.
TextArtBackdrop::~TextArtBackdrop() { ticker_.stop(); }

void TextArtBackdrop::setBackground(const QColor& colour) {
  if (colour == fillColor()) return;
  setFillColor(colour);
  setOpaquePainting(colour.alpha() == 255);
  prepareGlow();
  emit backgroundChanged();
}

void TextArtBackdrop::setIntensity(qreal value) {
  // qFuzzyCompare is relative and fails near zero; adding 1 makes 0 and 1e-14 count as equal.
  if (qFuzzyCompare(intensity_ + 1.0, value + 1.0)) return;
  intensity_ = value;
  prepareGlow();
  emit intensityChanged();
  update();
}

void TextArtBackdrop::paint(QPainter* painter) {
  const double t = clock_.paintSeconds();
  // The cached picture has no alpha channel, so it would hide whatever a translucent background
  // should let through.
  if (fillColor().alpha() != 255) {
    paintBackdropFrame(*painter, width(), height(), t, intensity_);
    return;
  }
  glow_.paint(*painter, fillColor(), width(), height(), t, intensity_);
  paintBackdropText(*painter, width(), height(), t, intensity_);
}

QSGNode* TextArtBackdrop::updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) {
  QQuickWindow* shown = window();
  // Other renderers keep the base class's node, so the cast below relies on the old node having
  // come from the software path.
  if (!shown || shown->rendererInterface()->graphicsApi() != QSGRendererInterface::Software)
    return QQuickPaintedItem::updatePaintNode(old, data);
  auto* node = static_cast<BackdropCopyNode*>(old);
  if (width() <= 0 || height() <= 0) {
    // An item without area gives up its node here, as the scene graph expects when null is
    // returned; deleting a null node does nothing.
    delete node;
    return nullptr;
  }
  if (!node) node = new BackdropCopyNode(shown);
  const bool opaque = fillColor().alpha() == 255;
  QImage& frame = node->frameFor(size(), shown->effectiveDevicePixelRatio(), opaque);
  QPainter painter(&frame);
  // An opaque frame is covered whole by the glow's copy, so it needs no fill first.
  if (!opaque && fillColor().alpha() > 0) painter.fillRect(QRectF(0, 0, width(), height()), fillColor());
  paint(&painter);
  painter.end();
  node->markDirty(QSGNode::DirtyMaterial);
  return node;
}

void TextArtBackdrop::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickPaintedItem::itemChange(change, data);
  // A new window or a return to the screen is when the system setting may have changed.
  if (change == ItemSceneChange || (change == ItemVisibleHasChanged && data.boolValue))
    readMotionSetting();
  // The picture depends on the device scale, which a new window or screen can change.
  if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) prepareGlow();
}

void TextArtBackdrop::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) prepareGlow();
}

void TextArtBackdrop::prepareGlow() {
  QQuickWindow* shown = window();
  if (!shown || fillColor().alpha() != 255) return;
  glow_.prepare({fillColor(), width(), height(), intensity_, shown->effectiveDevicePixelRatio()});
}

void TextArtBackdrop::readMotionSetting() {
  const bool disabled = MotionSetting::instance().animationsDisabled();
  if (disabled == clock_.animationsDisabled()) return;
  apply(clock_.setAnimationsDisabled(disabled));
  // Once animations are off no tick follows, so the frame at time 0 needs its own repaint.
  update();
}

void TextArtBackdrop::onLifecycle(Qt::ApplicationState state) {
  apply(clock_.onLifecycle(lifecycleFromQt(state)));
}

void TextArtBackdrop::onTick(qint64 elapsedMs) {
  // Elapsed time sets the reading, while the shared time decides whether a new step has begun.
  if (!clock_.onTick(elapsedMs, sharedFrameMs())) return;
  emit clockChanged();
  update();
}

void TextArtBackdrop::apply(TickerCommand command) {
  if (command == TickerCommand::Start) {
    // Starting a running animation has no effect; stopping first makes its elapsed time begin at
    // zero, which the clock's kept offset counts on.
    ticker_.stop();
    ticker_.start();
  } else if (command == TickerCommand::Stop) {
    ticker_.stop();
  }
  if (command != TickerCommand::None) emit clockChanged();
}

}  // namespace quarlo::look
