/*
 * Measures and paints centred lines of text with one gradient running through them. Changing the
 * text or style recomputes the implicit size and asks for a repaint. Both updateImplicitSize() and
 * paint() split at newlines and use the same line height, and must stay in step or the text will
 * not fit its item.
 */
#include "gradient_title.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>

namespace quarlo::look {

GradientTitle::GradientTitle(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setFillColor(Qt::transparent);
  updateImplicitSize();
}

void GradientTitle::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  updateImplicitSize();
  emit textChanged();
  update();
}

void GradientTitle::setStyle(const TextStyle& style) {
  if (style_ == style) return;
  style_ = style;
  updateImplicitSize();
  emit styleChanged();
  update();
}

void GradientTitle::updateImplicitSize() {
  const QFontMetricsF metrics(style_.font());
  const QStringList lines = text_.split(QLatin1Char('\n'));
  qreal widest = 0;
  for (const auto& line : lines) widest = qMax(widest, metrics.horizontalAdvance(line));
  // Rounded up so that a fraction of a pixel is not cut off. Empty text still splits into one line
  // and keeps one line's height.
  setImplicitSize(std::ceil(widest), std::ceil(lines.size() * style_.lineHeight * style_.pixelSize));
}

void GradientTitle::paint(QPainter* painter) {
  const QFont font = style_.font();
  const QFontMetricsF metrics(font);
  const qreal lineBox = style_.lineHeight * style_.pixelSize;
  const QStringList lines = text_.split(QLatin1Char('\n'));
  const qreal textHeight = lines.size() * lineBox;

  // Chrome: white on top, darkening to near-black just below the middle, bright again at
  // four fifths, mid-grey at the foot.
  QLinearGradient chrome(0, 0, 0, textHeight);
  chrome.setColorAt(0.00, QColor(0xFF, 0xFF, 0xFF));
  chrome.setColorAt(0.30, QColor(0xC8, 0xCC, 0xD3));
  chrome.setColorAt(0.56, QColor(0x1C, 0x1E, 0x23));
  chrome.setColorAt(0.80, QColor(0xE4, 0xE7, 0xEC));
  chrome.setColorAt(1.00, QColor(0x86, 0x8B, 0x94));

  painter->setFont(font);
  // Text is filled with the pen's brush, so the gradient shows only inside the glyphs.
  painter->setPen(QPen(QBrush(chrome), 0));
  const qreal glyphHeight = metrics.ascent() + metrics.descent();
  // Shares the line box in proportion to ascent and descent: a box of 60 with ascent 40 and
  // descent 10 puts the baseline at 48.
  const qreal baseline = glyphHeight > 0 ? lineBox * metrics.ascent() / glyphHeight : lineBox;
  for (int i = 0; i < lines.size(); ++i) {
    const qreal x = (width() - metrics.horizontalAdvance(lines[i])) / 2.0;
    painter->drawText(QPointF(x, i * lineBox + baseline), lines[i]);
  }
}

}  // namespace quarlo::look
