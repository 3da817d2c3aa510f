#include "appcore/app_version.h"

namespace quarlo::app {

QString appVersion() { return QStringLiteral(QUARLO_APP_VERSION); }

qint64 appBuild() { return QStringLiteral(QUARLO_BUILD_NUMBER).toLongLong(); }

}  // namespace quarlo::app
