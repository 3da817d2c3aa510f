/*
 * Calls that act append a short text to the fake's own list, so a test can compare a whole
 * sequence at once, while queries such as isVisible leave no entry. The latest menu, listener and
 * window flags are kept too, for the test to read back or to call the listener through. The two
 * lists are separate, so they give no order between a tray call and a window call.
 */
#pragma once
// The runner's tray and window plug-ins as recorders: every call in order, and the events a
// test plays to their listeners.
#include <QStringList>

#include "appcore/tray_icon.h"
#include "appcore/window_manager.h"

namespace quarlo::app::test {

class FakeTrayIcon final : public TrayIcon {
 public:
  QStringList calls;  // "icon FILE left 18 false", "tooltip TEXT", "menu 5:Открыть Quarlo|6:Подключить|-|8:Выход", "popup", "listen", "unlisten"
  std::vector<MenuItem> menu;
  Listener* listener = nullptr;

  void setIcon(const QString& file, const IconSettings& s) override {
    calls << QStringLiteral("icon %1 %2 %3 %4").arg(file, s.position).arg(s.size).arg(s.templateImage ? "true" : "false");
  }
  void setToolTip(const QString& text) override { calls << "tooltip " + text; }
  void setMenu(const std::vector<MenuItem>& items) override {
    menu = items;
    QStringList parts;
    // A separator is logged as a bare dash; its id and label can be read from the menu copy.
    for (const MenuItem& i : items) parts << (i.separator ? QStringLiteral("-") : QStringLiteral("%1:%2").arg(i.id).arg(i.label));
    calls << "menu " + parts.join('|');
  }
  void popUpMenu() override { calls << "popup"; }
  void addListener(Listener* l) override {
    listener = l;
    calls << "listen";
  }
  void removeListener(Listener* l) override {
    // Removing a listener that is not the current one leaves the current one in place, yet the
    // call is still logged.
    if (listener == l) listener = nullptr;
    calls << "unlisten";
  }
  // The identifier of the current menu's item with this label.
  int idOf(const QString& label) const {
    // The first match wins; -1 means no such label, as before the first setMenu.
    for (const MenuItem& i : menu) {
      if (i.label == label) return i.id;
    }
    return -1;
  }
};

class FakeWindowManager final : public WindowManager {
 public:
  QStringList calls;
  Listener* listener = nullptr;
  bool visible = true;
  bool minimized = false;
  bool preventClose = false;

  void ensureInitialized() override { calls << "init"; }
  void setPreventClose(bool p) override {
    preventClose = p;
    calls << (p ? "prevent-close" : "allow-close");
  }
  void addListener(Listener* l) override {
    listener = l;
    calls << "listen";
  }
  void removeListener(Listener* l) override {
    if (listener == l) listener = nullptr;
    calls << "unlisten";
  }
  bool isVisible() const override { return visible; }
  bool isMinimized() const override { return minimized; }
  // Clears just the minimized flag: a hidden window stays hidden until show().
  void restore() override {
    minimized = false;
    calls << "restore";
  }
  void show() override {
    visible = true;
    calls << "show";
  }
  void focus() override { calls << "focus"; }
  void hide() override {
    visible = false;
    calls << "hide";
  }
  void destroy() override { calls << "destroy"; }
};

}  // namespace quarlo::app::test
