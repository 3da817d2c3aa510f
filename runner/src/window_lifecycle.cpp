/*
 * Compares the window's visibility with Qt's application state and reports a new state to Qt only
 * where the two disagree. Both signals lead to this one check, so the state change it causes
 * itself finds nothing left to correct.
 */
#include "window_lifecycle.h"

#include <QGuiApplication>
#include <qpa/qwindowsysteminterface.h>

namespace quarlo::runner {

WindowLifecycle::WindowLifecycle(QWindow& window, QObject* parent) : QObject(parent), window_(window) {
  connect(&window_, &QWindow::visibilityChanged, this, &WindowLifecycle::update);
  // Focus changes set the state too; a window that is away keeps it at hidden.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &WindowLifecycle::update);
  // Covers a window that is already hidden here, for which no change signal need come.
  update();
}

void WindowLifecycle::update() {
  const bool away = !window_.isVisible() || window_.visibility() == QWindow::Minimized;
  const Qt::ApplicationState state = QGuiApplication::applicationState();
  if (away && state != Qt::ApplicationHidden) {
    QWindowSystemInterface::handleApplicationStateChanged(Qt::ApplicationHidden);
  } else if (!away && state == Qt::ApplicationHidden) {
    QWindowSystemInterface::handleApplicationStateChanged(window_.isActive() ? Qt::ApplicationActive
                                                                             : Qt::ApplicationInactive);
  }
}

}  // namespace quarlo::runner
