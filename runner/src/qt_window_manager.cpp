/*
 * Carries out the app's window commands on a window it only borrows, and watches that window
 * through an event filter. While closing is prevented, a close request stops in the filter and
 * goes to the listeners instead. Listeners are kept as raw pointers, so each must be removed
 * before it dies.
 */
#include "qt_window_manager.h"

#include <algorithm>

#include <QEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace quarlo::runner {

QtWindowManager::QtWindowManager(QWindow& window, std::function<void()> onDestroyed, QObject* parent)
    : QObject(parent), window_(window), onDestroyed_(std::move(onDestroyed)) {
  window_.installEventFilter(this);
}

void QtWindowManager::addListener(Listener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void QtWindowManager::removeListener(Listener* listener) { std::erase(listeners_, listener); }

bool QtWindowManager::isVisible() const { return window_.isVisible(); }

bool QtWindowManager::isMinimized() const { return window_.windowStates() & Qt::WindowMinimized; }

// Clears only the minimized bit, so a maximized window comes back maximized.
void QtWindowManager::restore() { window_.setWindowStates(window_.windowStates() & ~Qt::WindowMinimized); }

void QtWindowManager::show() {
  window_.show();
  window_.raise();
  window_.requestActivate();
}

void QtWindowManager::focus() {
  window_.requestActivate();
  if (auto* quick = qobject_cast<QQuickWindow*>(&window_)) {
    // The app's focus chain keeps where it was; only the window's own focus comes back.
    if (!quick->activeFocusItem()) quick->contentItem()->forceActiveFocus();
  }
}

void QtWindowManager::hide() { window_.hide(); }

void QtWindowManager::destroy() {
  if (destroying_) return;
  destroying_ = true;
  // The filter must go before close(), or a prevented close would be held back and reported to the
  // listeners again.
  window_.removeEventFilter(this);
  window_.close();
  window_.destroy();
  if (onDestroyed_) onDestroyed_();
}

bool QtWindowManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &window_ && event->type() == QEvent::Close && preventClose_) {
    event->ignore();
    // Iterates over a copy, since a listener may remove itself during the call.
    const auto listeners = listeners_;
    for (Listener* l : listeners) l->windowCloseRequested();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quarlo::runner
