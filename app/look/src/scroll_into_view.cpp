/*
 * Moves a Flickable so that a chosen descendant comes to stand at a set fraction of the visible
 * height. scrollIntoView() climbs the parent chain, reads the Flickable's geometry through
 * properties, has scrollTargetFor() turn it into a bounded contentY, and animates contentY there.
 * The animation is a named direct child of the Flickable, which is how a later call finds and
 * replaces it.
 */
#include "scroll_into_view.h"

#include <QPropertyAnimation>
#include <QQuickItem>
#include <algorithm>

namespace quarlo::look {

double scrollTargetFor(double itemStart, double itemExtent, double viewportExtent,
                       double minOffset, double maxOffset, double alignment) {
  // With alignment 0.4, an item 100 high at 1000 in a viewport of 600 gives 1000 - 0.4 * 500 =
  // 800, which leaves 200 above the item and 300 below.
  const double target = itemStart - alignment * (viewportExtent - itemExtent);
  // Content shorter than the viewport can put maxOffset below minOffset. std::clamp is undefined
  // for such bounds, so the upper one is raised and the result is minOffset.
  return std::clamp(target, minOffset, std::max(minOffset, maxOffset));
}

QEasingCurve easeOutCubicCurve() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.215, 0.61), QPointF(0.355, 1.0), QPointF(1.0, 1.0));
  return curve;
}

namespace {

// Flickable is not public C++ API; it is found and driven through its properties.
QQuickItem* nearestFlickable(QQuickItem* item) {
  // The search starts at the parent, so an item that is itself a Flickable moves the one around
  // it.
  for (QQuickItem* p = item ? item->parentItem() : nullptr; p; p = p->parentItem()) {
    if (p->inherits("QQuickFlickable")) return p;
  }
  return nullptr;
}

}  // namespace

bool scrollIntoView(QQuickItem* item, double alignment, int durationMs) {
  QQuickItem* flickable = nearestFlickable(item);
  if (!flickable) return false;
  auto* content = flickable->property("contentItem").value<QQuickItem*>();
  if (!content) return false;

  const double viewport = flickable->height();
  const double contentHeight = flickable->property("contentHeight").toDouble();
  const double originY = flickable->property("originY").toDouble();
  const double topMargin = flickable->property("topMargin").toDouble();
  const double bottomMargin = flickable->property("bottomMargin").toDouble();
  // contentItem's y is -contentY, so positions inside it are content coordinates.
  const double itemTop = item->mapToItem(content, QPointF(0, 0)).y();
  const double minY = originY - topMargin;
  const double maxY = originY + contentHeight + bottomMargin - viewport;
  const double target = scrollTargetFor(itemTop, item->height(), viewport, minY, maxY, alignment);

  const QByteArray tag("quarloFocusScroll");
  if (auto* running = flickable->findChild<QPropertyAnimation*>(QString::fromLatin1(tag),
                                                                Qt::FindDirectChildrenOnly)) {
    // Left running, the old animation would go on writing contentY against the new one.
    running->stop();
    running->deleteLater();
  }
  auto* animation = new QPropertyAnimation(flickable, "contentY", flickable);
  animation->setObjectName(QString::fromLatin1(tag));
  animation->setDuration(durationMs);
  animation->setEasingCurve(easeOutCubicCurve());
  // No start value is set, so the animation begins at the current contentY and an interrupted
  // scroll carries on from where it stands.
  animation->setEndValue(target);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
  return true;
}

}  // namespace quarlo::look
