// Windows: through the command processor's "start", so the installer runs apart from the app,
// which ends at once. The empty text is the window title "start" takes first.
#include <QDir>
#include <QProcess>
#include <QStringList>

#include "installer_start.h"

namespace quarlo::app {

quarlo::Error startInstallerSilently(const QString& path) {
  const QStringList args = {"/c", "start", "", QDir::toNativeSeparators(path), "/SILENT", "/SUPPRESSMSGBOXES",
                            "/NORESTART", "/CLOSEAPPLICATIONS"};
  if (!QProcess::startDetached(QStringLiteral("cmd"), args)) return quarlo::Error("не получилось");
  return {};
}

}  // namespace quarlo::app
