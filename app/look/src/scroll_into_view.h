#pragma once
// Where a scrolling area has to move so that an item stands at a fraction of its visible
// extent (0 puts the item's start at the area's start, 1 its end at the area's end).
#include <QEasingCurve>

class QQuickItem;

namespace quarlo::look {

inline constexpr double kFocusScrollAlignment = 0.4;
inline constexpr int kFocusScrollMs = 220;

double scrollTargetFor(double itemStart, double itemExtent, double viewportExtent,
                       double minOffset, double maxOffset, double alignment);

// The ease-out-cubic curve: cubic Bézier (0.215, 0.61), (0.355, 1.0).
QEasingCurve easeOutCubicCurve();

// Animates the nearest vertically scrolling ancestor of item so that item stands at
// alignment of its visible height. Returns false when no ancestor scrolls.
bool scrollIntoView(QQuickItem* item, double alignment, int durationMs);

}  // namespace quarlo::look
