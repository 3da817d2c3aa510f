/*
 * Draws a list of numbers as a line over a faint base line. The setters store a changed value,
 * announce it and request a repaint; paint() then derives the scale afresh from the stored values
 * and the item's current size.
 */
#include "line_chart.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

namespace quarlo::account {

LineChart::LineChart(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(180, 26);
  setAntialiasing(true);
}

void LineChart::setValues(const QList<qreal>& values) {
  if (values == values_) return;
  values_ = values;
  emit valuesChanged();
  update();
}

void LineChart::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

void LineChart::paint(QPainter* painter) {
  const qreal w = width(), h = height();
  if (w <= 0 || h <= 0) return;
  // A faint base line, so an empty chart still reads as one.
  painter->setPen(QPen(QColor(255, 255, 255, 28), 1));
  painter->drawLine(QPointF(0, h - 0.5), QPointF(w, h - 0.5));
  // One value would make the x step below divide by zero.
  if (values_.size() < 2) return;
  const qreal top = std::max<qreal>(*std::max_element(values_.begin(), values_.end()), 1);
  const qreal pad = 1.5;  // half the pen, so the line is not cut at the edges
  QPainterPath path;
  for (qsizetype i = 0; i < values_.size(); ++i) {
    const qreal x = w * qreal(i) / qreal(values_.size() - 1);
    const qreal v = std::max<qreal>(values_[i], 0);
    // Pixel y grows downwards, so the largest value lands at the top. With h = 26 and top = 10, a
    // value of 5 gives 1.5 + 23 × 0.5 = 13.
    const qreal y = pad + (h - 2 * pad) * (1 - v / top);
    if (i == 0) path.moveTo(x, y);
    else path.lineTo(x, y);
  }
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(QPen(color_, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter->drawPath(path);
}

}  // namespace quarlo::account
