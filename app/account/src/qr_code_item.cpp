#include "qr_code_item.h"

#include <cmath>

#include <QPainter>
#include <QQuickWindow>

namespace quarlo::account {

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setSmooth(false);
}

void QrCodeItem::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  matrix_ = encodeQr(text_.toUtf8());
  update();
  emit textChanged();
}

void QrCodeItem::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
  emit colorChanged();
}

void QrCodeItem::paint(QPainter* painter) {
  if (matrix_.size == 0) return;
  // Drawn in the texture's own pixels: a module size that is whole in logical pixels need not
  // be whole on a scaled screen.
  const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const int side = int(std::floor(std::min(width(), height()) * scale));
  painter->save();
  painter->scale(1 / scale, 1 / scale);
  painter->setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < matrix_.size; ++y)
    for (int x = 0; x < matrix_.size; ++x)
      if (matrix_.at(x, y)) painter->fillRect(qrModuleRect(matrix_, side, x, y), color_);
  painter->restore();
}

}  // namespace quarlo::account
