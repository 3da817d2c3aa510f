/*
 * Plays the user's part in a messenger sign-in by polling the backend's log for the confirmation
 * URL of one nonce and requesting it over HTTPS. A timer rereads the log until the URL shows up or
 * the time limit passes, and the request then runs asynchronously on the same event loop. Both
 * paths report through one stored callback, where an empty error means the page answered 200.
 */
#include "confirming_user.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QUrl>

namespace quarlo::demo {

ConfirmingUser::ConfirmingUser(QString backendLog, QList<QSslCertificate> trusted, QObject* parent)
    : QObject(parent), backendLog_(std::move(backendLog)), trusted_(std::move(trusted)) {
  watch_.setInterval(100);
}

QString ConfirmingUser::findUrl(const QString& nonce) const {
  QFile log(backendLog_);
  // A log that can't be opened yet looks the same as one without the line, so the caller keeps
  // polling until its deadline.
  if (!log.open(QIODevice::ReadOnly)) return {};
  // Only a URL of this backend's own confirmation page for this nonce is opened.
  const QRegularExpression line("messenger sign-in " + QRegularExpression::escape(nonce) +
                                ": confirm by opening (https://\\S+/dev/confirm\\?nonce=" +
                                QRegularExpression::escape(nonce) + ")\\s*$",
                                QRegularExpression::MultilineOption);
  const auto m = line.match(QString::fromUtf8(log.readAll()));
  return m.hasMatch() ? m.captured(1) : QString();
}

void ConfirmingUser::confirm(const QString& nonce, int limitMs, std::function<void(quarlo::Error)> done) {
  done_ = std::move(done);
  const QDeadlineTimer deadline(limitMs);
  // Drops the handler of an earlier call, which would otherwise keep looking for its old nonce on
  // the same timer.
  QObject::disconnect(&watch_, nullptr, this, nullptr);
  QObject::connect(&watch_, &QTimer::timeout, this, [this, nonce, deadline] {
    const QString url = findUrl(nonce);
    // The URL is tested before the deadline, so one that appears at the last tick is still opened.
    if (!url.isEmpty()) {
      watch_.stop();
      open(url);
    } else if (deadline.hasExpired()) {
      watch_.stop();
      done_(quarlo::Error("the backend's log never showed the confirmation URL (" + backendLog_.toStdString() + ")"));
    }
  });
  watch_.start();
}

void ConfirmingUser::open(const QString& url) {
  std::printf("user: opens %s\n", qPrintable(url));
  std::fflush(stdout);
  QNetworkRequest request{QUrl(url)};
  auto tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(trusted_);
  request.setSslConfiguration(tls);
  request.setTransferTimeout(10000);
  QNetworkReply* reply = network_.get(request);
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] {
    // The reply is still emitting its signal here, so its deletion waits for the event loop.
    reply->deleteLater();
    // Without any HTTP answer, as after a timeout, the attribute is unset and the status reads 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
      done_(quarlo::Error("the confirmation page answered " + std::to_string(status) + ": " +
                          reply->errorString().toStdString()));
      return;
    }
    done_({});
  });
}

}  // namespace quarlo::demo
