/*
 * Supplies the tray's texts for both connection states; the keys are what TrayController compares
 * on a click, so both must change together.
 */
#include "appcore/tray_menu.h"

namespace quarlo::app {

std::string trayTooltip(bool connected) { return connected ? "Quarlo: подключено" : "Quarlo: отключено"; }

std::vector<TrayEntry> trayMenu(bool connected) {
  return {
      {"open", false, "Открыть Quarlo"},
      {"toggle", false, connected ? "Отключить" : "Подключить"},
      {"", true, ""},
      {"quit", false, "Выход"},
  };
}

}  // namespace quarlo::app
