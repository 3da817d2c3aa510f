// The tray controller on recording plug-ins: its set-up order, the tooltip and menu following
// the state only when it crosses on, the clicks and the close request.
#include <gtest/gtest.h>

#include "appcore/tray_controller.h"
#include "fake_plugins.h"

namespace quarlo::app {
namespace {

using test::FakeTrayIcon;
using test::FakeWindowManager;

struct Tray {
  FakeTrayIcon icon;
  FakeWindowManager window;
  TrayController controller{icon, window, QStringLiteral(":/tray.svg")};
  Tray() { controller.setUp(); }
};

TEST(TrayController, SetUpInItsOrder) {
  Tray t;
  EXPECT_EQ(t.window.calls, QStringList({"init", "prevent-close", "listen"}));
  EXPECT_EQ(t.icon.calls, QStringList({"icon :/tray.svg left 18 false", "tooltip Quarlo", "listen",
                                       "menu 1:Открыть Quarlo|2:Подключить|-|4:Выход"}));
  EXPECT_TRUE(t.window.preventClose);
}

TEST(TrayController, FollowsTheStateOnlyWhenItCrossesOn) {
  Tray t;
  t.icon.calls.clear();
  t.controller.setConnected(false);  // as at start: nothing to send
  EXPECT_TRUE(t.icon.calls.isEmpty());
  t.controller.setConnected(true);
  EXPECT_EQ(t.icon.calls, QStringList({"tooltip Quarlo: подключено", "menu 5:Открыть Quarlo|6:Отключить|-|8:Выход"}));
  t.controller.setConnected(true);
  EXPECT_EQ(t.icon.calls.size(), 2);
  t.controller.setConnected(false);
  EXPECT_EQ(t.icon.calls.mid(2), QStringList({"tooltip Quarlo: отключено", "menu 9:Открыть Quarlo|10:Подключить|-|12:Выход"}));
}

TEST(TrayController, ClicksAndMenuItems) {
  Tray t;
  int toggles = 0;
  // "Подключить" before any home screen gave its action does nothing.
  t.icon.listener->trayMenuItemClicked(t.icon.idOf("Подключить"));
  t.controller.setConnectAction([&] { ++toggles; });
  const int staleToggle = t.icon.idOf("Подключить");
  t.controller.setConnected(true);
  // An identifier of the replaced menu finds nothing.
  t.icon.listener->trayMenuItemClicked(staleToggle);
  EXPECT_EQ(toggles, 0);
  t.icon.listener->trayMenuItemClicked(t.icon.idOf("Отключить"));
  EXPECT_EQ(toggles, 1);

  t.window.calls.clear();
  t.window.minimized = true;
  t.icon.listener->trayMouseDown(TrayIcon::Button::left);
  EXPECT_EQ(t.window.calls, QStringList({"restore", "show", "focus"}));
  t.window.calls.clear();
  t.icon.listener->trayMouseUp(TrayIcon::Button::left);
  t.icon.listener->trayMenuItemClicked(t.icon.idOf("Открыть Quarlo"));
  EXPECT_EQ(t.window.calls, QStringList({"show", "focus"}));

  t.icon.calls.clear();
  t.icon.listener->trayMouseDown(TrayIcon::Button::right);
  t.icon.listener->trayMouseUp(TrayIcon::Button::right);
  EXPECT_EQ(t.icon.calls, QStringList({"popup"}));
  EXPECT_EQ(t.window.calls.size(), 2);  // the menu does not bring the window up

  // The close button only hides the window.
  t.window.calls.clear();
  t.window.listener->windowCloseRequested();
  EXPECT_EQ(t.window.calls, QStringList({"hide"}));

  int quits = 0;
  QObject::connect(&t.controller, &TrayController::quitRequested, [&] { ++quits; });
  t.icon.listener->trayMenuItemClicked(t.icon.idOf("Выход"));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(t.window.calls.last(), "destroy");
  EXPECT_EQ(toggles, 1);  // the tunnel is left as it is
}

}  // namespace
}  // namespace quarlo::app
