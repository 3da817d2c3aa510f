/*
 * Answers scale and work-area questions for a point by choosing one screen and reading its values.
 * A point outside all screens still gets the closest one; only with no screen at all do the
 * fallbacks apply, 1.0 and an empty rectangle.
 */
#include "qt_screen_metrics.h"

#include <algorithm>
#include <limits>

#include <QGuiApplication>
#include <QScreen>

namespace quarlo::runner {
namespace {

// The screen holding the point, else the one whose edge is closest to it.
QScreen* nearest(QPoint point) {
  if (QScreen* s = QGuiApplication::screenAt(point)) return s;
  QScreen* best = QGuiApplication::primaryScreen();
  qint64 bestDistance = std::numeric_limits<qint64>::max();
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry();
    // Zero inside the screen's span: with columns 0 to 1919, x = 1930 gives 11.
    const qint64 dx = std::max({g.left() - point.x(), 0, point.x() - g.right()});
    const qint64 dy = std::max({g.top() - point.y(), 0, point.y() - g.bottom()});
    if (dx * dx + dy * dy < bestDistance) {
      bestDistance = dx * dx + dy * dy;
      best = s;
    }
  }
  return best;
}

}  // namespace

double QtScreenMetrics::scaleNearest(QPoint point) const {
  QScreen* s = nearest(point);
  return s ? s->devicePixelRatio() : 1.0;
}

QRect QtScreenMetrics::workAreaNearest(QPoint point) const {
  QScreen* s = nearest(point);
  return s ? s->availableGeometry() : QRect();
}

}  // namespace quarlo::runner
