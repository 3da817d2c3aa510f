#include "action_button_base.h"

#include <QKeyEvent>

#include "scroll_into_view.h"

namespace quarlo::look {

ActionButtonBase::ActionButtonBase(QQuickItem* parent) : QQuickItem(parent) {
  setActiveFocusOnTab(false);  // until an action arrives
  setAcceptedMouseButtons(Qt::NoButton);  // taps come through the QML TapHandler
  connect(this, &ActionButtonBase::stateChanged, this, [this] {
    // An inactive button does not react, not even to the focus chain.
    setActiveFocusOnTab(!inactive());
  });
}

void ActionButtonBase::setLabel(const QString& v) {
  if (label_ == v) return;
  label_ = v;
  emit labelChanged();
}

void ActionButtonBase::setAction(const QJSValue& v) {
  action_ = v;
  emit stateChanged();
}

void ActionButtonBase::setPrimary(bool v) {
  if (primary_ == v) return;
  primary_ = v;
  emit primaryChanged();
}

void ActionButtonBase::setIcon(const QUrl& v) {
  if (icon_ == v) return;
  icon_ = v;
  emit stateChanged();
}

void ActionButtonBase::setBusy(bool v) {
  if (busy_ == v) return;
  busy_ = v;
  emit stateChanged();
}

void ActionButtonBase::setAutofocus(bool v) {
  if (autofocus_ == v) return;
  autofocus_ = v;
  emit autofocusChanged();
  takeAutofocusWhenShown();
}

bool ActionButtonBase::activate() {
  if (!interactive()) return false;
  QJSValue result = action_.call();
  // A throwing action must not vanish silently: the screen that owns it hears of it.
  if (result.isError()) emit actionFailed(result.toString());
  return true;
}

void ActionButtonBase::componentComplete() {
  QQuickItem::componentComplete();
  setActiveFocusOnTab(!inactive());
  takeAutofocusWhenShown();
}

void ActionButtonBase::takeAutofocusWhenShown() {
  if (!autofocus_ || autofocusDone_ || !isComponentComplete() || !window() || !isVisible()) return;
  autofocusDone_ = true;
  // Once the surrounding scene has finished building, so a later sibling cannot take it back.
  QMetaObject::invokeMethod(this, [this] { forceActiveFocus(Qt::OtherFocusReason); },
                            Qt::QueuedConnection);
}

void ActionButtonBase::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickItem::itemChange(change, data);
  if (change == ItemSceneChange || change == ItemVisibleHasChanged) takeAutofocusWhenShown();
  if (change == ItemActiveFocusHasChanged && data.boolValue)
    scrollIntoView(this, kFocusScrollAlignment, kFocusScrollMs);
}

void ActionButtonBase::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
      if (!event->isAutoRepeat()) activate();
      event->accept();
      return;
    default:
      QQuickItem::keyPressEvent(event);
  }
}

}  // namespace quarlo::look
