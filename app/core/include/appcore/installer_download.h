#pragma once
// The installer fetched in ranged pieces straight to its file, each piece also fed to a running
// SHA-256, so the app never holds the installer in memory and a broken connection costs at most
// the piece it was carrying. Every pass is a new connection; failed passes are retried from the
// first missing byte with a growing pause, up to the allowed count.
#include <functional>
#include <memory>

#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QUrl>

#include "appcore/app_clock.h"
#include <quarlo/error.h>

class QNetworkAccessManager;
class QNetworkReply;

namespace quarlo::app {

struct DownloadLimits {
  qint64 rangeBytes = 4 * 1024 * 1024;  // asked for per pass
  int headersMs = 30000;                // until the status line and headers
  int stallMs = 30000;                  // a body that brings nothing for this long ends the pass
  int backoffStepMs = 500;              // times the failures in a row, at most 10 steps
  QList<QSslCertificate> extraTrusted;
};

class InstallerDownload : public QObject {
  Q_OBJECT
 public:
  using Progress = std::function<void(qint64 received)>;
  // The lower-case hexadecimal SHA-256 of everything written, or the last pass's failure.
  using Done = std::function<void(quarlo::Result<QString>)>;

  InstallerDownload(QUrl url, QString path, qint64 size, int allowedRetries, DownloadLimits limits, AppClock& clock,
                    Progress progress, Done done, QObject* parent = nullptr);
  ~InstallerDownload() override;

  void start();

 private:
  void pass();
  void onHeaders();
  void onData();
  void onFinished();
  void passFailed(const QString& why);
  void endPass();
  void finish(quarlo::Result<QString> result);

  const QUrl url_;
  const QString path_;
  const qint64 size_;
  const int allowedRetries_;
  const DownloadLimits limits_;
  AppClock& clock_;
  Progress progress_;
  Done done_;

  QFile file_;
  QCryptographicHash digest_{QCryptographicHash::Sha256};
  qint64 offset_ = 0;
  qint64 passStart_ = 0;
  int failures_ = 0;
  int status_ = 0;
  bool accepted_ = false;  // this pass's status let its body in
  QNetworkAccessManager* manager_ = nullptr;
  QPointer<QNetworkReply> reply_;
  std::unique_ptr<AppTimer> headersTimer_;
  std::unique_ptr<AppTimer> stallTimer_;
  std::unique_ptr<AppTimer> pauseTimer_;
};

}  // namespace quarlo::app
