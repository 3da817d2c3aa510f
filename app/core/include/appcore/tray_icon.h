#pragma once
// The platform's tray icon with its menu (a plug-in of the runner in the product; tests hand
// in one that records). Events arrive on the UI thread through the listener.
#include <vector>

#include <QString>

namespace quarlo::app {

class TrayIcon {
 public:
  enum class Button { left, right };

  struct Listener {
    virtual ~Listener() = default;
    virtual void trayMouseDown(Button button) = 0;
    virtual void trayMouseUp(Button button) = 0;
    // The identifier of the item as the menu handed to setMenu named it.
    virtual void trayMenuItemClicked(int id) = 0;
  };

  struct MenuItem {
    int id = 0;
    bool separator = false;
    QString label;
  };

  struct IconSettings {
    QString position = QStringLiteral("left");
    int size = 18;
    bool templateImage = false;
  };

  virtual ~TrayIcon() = default;
  virtual void setIcon(const QString& file, const IconSettings& settings) = 0;
  virtual void setToolTip(const QString& text) = 0;
  // Replaces the whole menu.
  virtual void setMenu(const std::vector<MenuItem>& items) = 0;
  // Shows the menu at the pointer without bringing the app to the front.
  virtual void popUpMenu() = 0;
  virtual void addListener(Listener* listener) = 0;
  virtual void removeListener(Listener* listener) = 0;
};

}  // namespace quarlo::app
