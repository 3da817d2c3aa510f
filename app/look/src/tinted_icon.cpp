/*
 * Draws an SVG into an offscreen image at device resolution, recolours it through its alpha and
 * paints the result into the item. The setters only store, signal and schedule, so the file is
 * parsed again in each paint.
 */
#include "tinted_icon.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QtMath>

namespace quarlo::look {

namespace {

// QSvgRenderer takes a file name, not a URL: qrc:/a/b.svg becomes :/a/b.svg.
QString fileOf(const QUrl& url) {
  if (url.scheme() == QLatin1String("qrc")) return QLatin1Char(':') + url.path();
  return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

}  // namespace

TintedIcon::TintedIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setFillColor(Qt::transparent);
  setImplicitSize(18, 18);
}

void TintedIcon::setSource(const QUrl& source) {
  if (source_ == source) return;
  source_ = source;
  emit sourceChanged();
  update();
}

void TintedIcon::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  emit colorChanged();
  update();
}

void TintedIcon::paint(QPainter* painter) {
  if (source_.isEmpty() || width() <= 0 || height() <= 0) return;
  QSvgRenderer svg(fileOf(source_));
  if (!svg.isValid()) return;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  QImage image(QSize(qCeil(width() * dpr), qCeil(height() * dpr)), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    svg.render(&p);
    // SourceIn keeps the alpha already in the image and replaces its colour, so antialiased edges
    // survive.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), color_);
  }
  // Set only after painting, so that the steps above work in raw pixels.
  image.setDevicePixelRatio(dpr);
  painter->drawImage(QRectF(0, 0, width(), height()), image);
}

}  // namespace quarlo::look
