#pragma once
// Where the backend client goes and how long it waits. The product uses the build's hosts and
// the fixed limits; tests hand in their own servers, shorter limits and a certificate to trust.
#include <QList>
#include <QSslCertificate>
#include <QString>

#include "appcore/connectivity_check.h"

namespace quarlo::app {

struct ApiSettings {
  QString primaryHost;    // host or host:port, index 0
  QString secondaryHost;  // index 1
  int firstAttemptMs = 10000;
  int secondAttemptMs = 20000;
  // Added to the system's trusted roots (a private development backend); empty in the product.
  QList<QSslCertificate> extraTrusted;
  // Beside the backend hosts, though not used by the backend client: the connection check's
  // lookup name and 204 address.
  ConnectivitySettings connectivity;

  // The build's settings.
  static const ApiSettings& product();
};

}  // namespace quarlo::app
