#pragma once
// The app in the notification area: the icon with its tooltip and menu, the window's close
// request turned into hiding, and the connect action of the home screen that started last.
// One per process, from the start step "окно" to the end; all calls on the UI thread.
#include <functional>
#include <map>
#include <string>

#include <QObject>
#include <QString>

#include "appcore/tray_icon.h"
#include "appcore/window_manager.h"

namespace quarlo::app {

class TrayController : public QObject, private TrayIcon::Listener, private WindowManager::Listener {
  Q_OBJECT
 public:
  TrayController(TrayIcon& tray, WindowManager& window, QString iconFile, QObject* parent = nullptr);
  ~TrayController() override;

  // The start step "окно".
  void setUp();
  // After every poll of the home screen: whether the state is `on`. Only a change reaches
  // the tray.
  void setConnected(bool connected);
  bool connected() const { return connected_; }
  // The home screen's `toggle`; it stays until the next home screen gives its own.
  void setConnectAction(std::function<void()> action) { connectAction_ = std::move(action); }
  void showWindow();

  // The app's own artwork, from its resources.
  static QString defaultIconFile();

 signals:
  // "Выход" was chosen; the window is being destroyed.
  void quitRequested();

 private:
  void trayMouseDown(TrayIcon::Button button) override;
  void trayMouseUp(TrayIcon::Button) override {}
  void trayMenuItemClicked(int id) override;
  void windowCloseRequested() override;
  void buildMenu();

  TrayIcon& tray_;
  WindowManager& window_;
  const QString iconFile_;
  bool connected_ = false;
  bool listening_ = false;
  std::function<void()> connectAction_;
  std::map<int, std::string> keyOfId_;  // the current menu's identifiers
  int lastId_ = 0;
};

}  // namespace quarlo::app
