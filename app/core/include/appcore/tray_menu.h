#pragma once
// The tray's texts and menu as rules of the connection state (free of Qt).
#include <string>
#include <vector>

namespace quarlo::app {

inline constexpr const char* kTrayFirstTooltip = "Quarlo";

// "Quarlo: подключено" or "Quarlo: отключено".
std::string trayTooltip(bool connected);

struct TrayEntry {
  std::string key;    // "open", "toggle", "quit"; empty for the separator
  bool separator = false;
  std::string label;
};

// "Открыть Quarlo", "Отключить"/"Подключить", a separator, "Выход".
std::vector<TrayEntry> trayMenu(bool connected);

}  // namespace quarlo::app
