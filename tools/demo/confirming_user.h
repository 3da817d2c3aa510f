#pragma once
// The person at the keyboard during a messenger sign-in: the app has opened the bot's link;
// the person confirms in the messenger. Against the development backend that confirmation is
// the URL it writes to its log, opened as a browser would open it.
#include <functional>

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <quarlo/error.h>

namespace quarlo::demo {

class ConfirmingUser : public QObject {
 public:
  ConfirmingUser(QString backendLog, QList<QSslCertificate> trusted, QObject* parent = nullptr);

  // Waits for the log line of `nonce` (up to `limitMs`), then opens its URL.
  void confirm(const QString& nonce, int limitMs, std::function<void(quarlo::Error)> done);

 private:
  QString findUrl(const QString& nonce) const;
  void open(const QString& url);

  const QString backendLog_;
  const QList<QSslCertificate> trusted_;
  QNetworkAccessManager network_;
  QTimer watch_;
  std::function<void(quarlo::Error)> done_;
};

}  // namespace quarlo::demo
