/*
 * Connects the tray icon, the window and the application: tray clicks show the window, open the
 * menu or run an action, and a connection change refreshes the tooltip and menu. setUp() has to
 * run first, as it registers the listeners that bring in these events. The entry behind a clicked
 * item is found through a map rebuilt with every menu.
 */
#include "appcore/tray_controller.h"

#include "appcore/tray_menu.h"

namespace quarlo::app {

TrayController::TrayController(TrayIcon& tray, WindowManager& window, QString iconFile, QObject* parent)
    : QObject(parent), tray_(tray), window_(window), iconFile_(std::move(iconFile)) {}

TrayController::~TrayController() {
  // Without setUp() nothing was registered, so there is nothing to remove.
  if (!listening_) return;
  tray_.removeListener(this);
  window_.removeListener(this);
}

QString TrayController::defaultIconFile() { return QStringLiteral(":/quarlo/app/assets/tray.svg"); }

void TrayController::setUp() {
  window_.ensureInitialized();
  // Closing then only reaches windowCloseRequested(), which hides the window and keeps the tray
  // usable.
  window_.setPreventClose(true);
  window_.addListener(this);
  listening_ = true;
  tray_.setIcon(iconFile_, TrayIcon::IconSettings{});
  tray_.setToolTip(QString::fromUtf8(kTrayFirstTooltip));
  tray_.addListener(this);
  buildMenu();
}

void TrayController::setConnected(bool connected) {
  // A repeated state would otherwise rebuild the menu and invalidate its identifiers for nothing.
  if (connected == connected_) return;
  connected_ = connected;
  tray_.setToolTip(QString::fromStdString(trayTooltip(connected)));
  buildMenu();
}

void TrayController::showWindow() {
  if (window_.isMinimized()) window_.restore();
  window_.show();
  window_.focus();
}

void TrayController::buildMenu() {
  std::vector<TrayIcon::MenuItem> items;
  keyOfId_.clear();
  for (const TrayEntry& entry : trayMenu(connected_)) {
    // Fresh identifiers each time: a click on an item of a replaced menu finds nothing.
    const int id = ++lastId_;
    items.push_back({id, entry.separator, QString::fromStdString(entry.label)});
    if (!entry.separator) keyOfId_[id] = entry.key;
  }
  tray_.setMenu(items);
}

void TrayController::trayMouseDown(TrayIcon::Button button) {
  if (button == TrayIcon::Button::left) showWindow();
  else tray_.popUpMenu();
}

void TrayController::trayMenuItemClicked(int id) {
  const auto it = keyOfId_.find(id);
  if (it == keyOfId_.end()) return;
  // A copy, because the action may change the connection state, and buildMenu() would then clear
  // the map the iterator points into.
  const std::string key = it->second;
  if (key == "open") {
    showWindow();
  } else if (key == "toggle") {
    if (connectAction_) connectAction_();
  } else if (key == "quit") {
    // The tunnel stays as it is: the service keeps the wanted state.
    emit quitRequested();
    window_.destroy();
  }
}

void TrayController::windowCloseRequested() { window_.hide(); }

}  // namespace quarlo::app
