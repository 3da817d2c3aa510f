// Linux: the installer is the program itself, with the same arguments.
#include <QProcess>
#include <QStringList>

#include "installer_start.h"

namespace quarlo::app {

quarlo::Error startInstallerSilently(const QString& path) {
  if (!QProcess::startDetached(path, {"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"})) {
    return quarlo::Error("не получилось");
  }
  return {};
}

}  // namespace quarlo::app
