#include "appcore/api_settings.h"

#include <QFile>

namespace quarlo::app {

const ApiSettings& ApiSettings::product() {
  static const ApiSettings settings = [] {
    ApiSettings s;
    s.primaryHost = QStringLiteral(QUARLO_API_PRIMARY);
    s.secondaryHost = QStringLiteral(QUARLO_API_SECONDARY);
    s.connectivity = ConnectivitySettings::product();
    // Development builds may trust their own backend's certificate; release builds leave it empty.
    const QString ca = QStringLiteral(QUARLO_API_CA);
    if (!ca.isEmpty()) s.extraTrusted = QSslCertificate::fromPath(ca);
    return s;
  }();
  return settings;
}

}  // namespace quarlo::app
