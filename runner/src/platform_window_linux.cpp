#include "platform_window.h"

namespace quarlo::runner {

// Title bar colours and DPI changes are the desktop's and Qt's business here.
void applyPlatformWindow(QWindow&) {}

}  // namespace quarlo::runner
