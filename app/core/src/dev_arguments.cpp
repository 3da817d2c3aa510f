#include "appcore/dev_arguments.h"

#include <QSslCertificate>

namespace quarlo::app {

bool devArgumentsEnabled() {
#ifdef QUARLO_DEV_ARGS
  return true;
#else
  return false;
#endif
}

quarlo::Error applyDevArguments(const QStringList& arguments, ApiSettings& api) {
  ApiSettings changed = api;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a != QLatin1String("--api") && a != QLatin1String("--api-ca") && a != QLatin1String("--check-lookup") &&
        a != QLatin1String("--check-url")) {
      continue;
    }
    if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
      return quarlo::Error(a.toStdString() + ": нет значения");
    }
    const QString value = arguments[++i];
    if (a == QLatin1String("--api")) {
      changed.primaryHost = value;
      changed.secondaryHost = value;
    } else if (a == QLatin1String("--check-lookup")) {
      changed.connectivity.lookupName = value;
    } else if (a == QLatin1String("--check-url")) {
      const QUrl url(value, QUrl::StrictMode);
      if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
        return quarlo::Error("--check-url: нужен адрес http://: " + value.toStdString());
      }
      changed.connectivity.url = url;
    } else {
      const auto certificates = QSslCertificate::fromPath(value);
      if (certificates.isEmpty()) return quarlo::Error("--api-ca: нет сертификата в " + value.toStdString());
      changed.extraTrusted += certificates;
    }
  }
  api = std::move(changed);
  return {};
}

}  // namespace quarlo::app
