#include "platform_window.h"

#include <QDir>
#include <QQuickWindow>

namespace quarlo::runner {

// Title bar colours and DPI changes are the desktop's and Qt's business here.
void applyPlatformWindow(QWindow&) {}

// Without a GPU render node Mesa draws OpenGL with llvmpipe on the CPU. There every frame
// redraws the whole window, while the software renderer repaints the changed parts: measured
// under Xvfb, the home screen shown and idle takes about a seventh of the CPU, half the memory
// and a faster first frame (README, "The runner").
void chooseGraphics() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  const QStringList nodes = QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System);
  if (!nodes.isEmpty()) return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace quarlo::runner
