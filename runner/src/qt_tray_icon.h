#pragma once
// The tray-icon plug-in on Qt's system tray icon, its menu a Qt menu the runner pops up itself.
#include <vector>

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include "appcore/tray_icon.h"

namespace quarlo::runner {

// The tray menu's paddings: as much room left of a label as right of the longest one.
inline constexpr char kTrayMenuStyle[] =
    "QMenu { padding: 4px 0px; }"
    "QMenu::item { padding: 6px 16px 6px 16px; }"
    "QMenu::separator { height: 1px; margin: 4px 8px; }";

class QtTrayIcon final : public QObject, public app::TrayIcon {
 public:
  explicit QtTrayIcon(QObject* parent = nullptr);
  ~QtTrayIcon() override;

  void setIcon(const QString& file, const IconSettings& settings) override;
  void setToolTip(const QString& text) override;
  void setMenu(const std::vector<MenuItem>& items) override;
  void popUpMenu() override;
  void addListener(Listener* listener) override;
  void removeListener(Listener* listener) override;

 private:
  void activated(QSystemTrayIcon::ActivationReason reason);
  template <class F>
  void notify(F f);

  QSystemTrayIcon icon_;
  QMenu menu_;
  std::vector<Listener*> listeners_;
};

}  // namespace quarlo::runner
