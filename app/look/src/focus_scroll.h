#pragma once
// QML's way to the focus scrolling the button uses, for screens that move the focus with
// their own keys: FocusScroll.intoView(item, 0.3, 200).
#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "scroll_into_view.h"

namespace quarlo::look {

class FocusScroll : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE bool intoView(QQuickItem* item, qreal alignment, int durationMs) const {
    return scrollIntoView(item, alignment, durationMs);
  }
};

}  // namespace quarlo::look
