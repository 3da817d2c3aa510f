#include "qt_tray_icon.h"

#include <algorithm>

#include <QCursor>
#include <QIcon>

namespace quarlo::runner {

QtTrayIcon::QtTrayIcon(QObject* parent) : QObject(parent) {
  // The menu has no icons or check marks, so no gutter is kept for them; its labels get the
  // same room on both sides.
  menu_.setStyleSheet(QString::fromLatin1(kTrayMenuStyle));
  // The menu is not handed to the icon: the app decides when it opens.
  connect(&icon_, &QSystemTrayIcon::activated, this, &QtTrayIcon::activated);
}

QtTrayIcon::~QtTrayIcon() { icon_.hide(); }

template <class F>
void QtTrayIcon::notify(F f) {
  const auto listeners = listeners_;  // a listener may leave while it is told
  for (Listener* l : listeners) f(*l);
}

void QtTrayIcon::setIcon(const QString& file, const IconSettings&) {
  // Position, size and template images are settings of other platforms' trays; here the tray
  // host sizes the icon.
  icon_.setIcon(QIcon(file));
  icon_.show();
}

void QtTrayIcon::setToolTip(const QString& text) { icon_.setToolTip(text); }

void QtTrayIcon::setMenu(const std::vector<MenuItem>& items) {
  menu_.clear();
  for (const MenuItem& item : items) {
    if (item.separator) {
      menu_.addSeparator();
      continue;
    }
    QAction* action = menu_.addAction(item.label);
    const int id = item.id;
    connect(action, &QAction::triggered, this, [this, id] { notify([id](Listener& l) { l.trayMenuItemClicked(id); }); });
  }
}

void QtTrayIcon::popUpMenu() { menu_.popup(QCursor::pos()); }

void QtTrayIcon::addListener(Listener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void QtTrayIcon::removeListener(Listener* listener) { std::erase(listeners_, listener); }

void QtTrayIcon::activated(QSystemTrayIcon::ActivationReason reason) {
  // Qt reports the press; the release carries nothing the app uses.
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      notify([](Listener& l) {
        l.trayMouseDown(Button::left);
        l.trayMouseUp(Button::left);
      });
      break;
    case QSystemTrayIcon::Context:
      notify([](Listener& l) {
        l.trayMouseDown(Button::right);
        l.trayMouseUp(Button::right);
      });
      break;
    default:
      break;
  }
}

}  // namespace quarlo::runner
