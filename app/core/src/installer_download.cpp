#include "appcore/installer_download.h"

#include <algorithm>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace quarlo::app {
namespace {

// What the network layer may keep unread; beyond it Qt stops reading from the socket.
constexpr qint64 kReadBuffer = 256 * 1024;
constexpr qint64 kPiece = 64 * 1024;

const QString kNotResumable = QStringLiteral("сервер не понял докачку");
const QString kNoAnswer = QStringLiteral("сервер обновлений не ответил");
const QString kStalled = QStringLiteral("загрузка остановилась");

}  // namespace

InstallerDownload::InstallerDownload(QUrl url, QString path, qint64 size, int allowedRetries, DownloadLimits limits,
                                     AppClock& clock, Progress progress, Done done, QObject* parent)
    : QObject(parent),
      url_(std::move(url)),
      path_(std::move(path)),
      size_(size),
      allowedRetries_(allowedRetries),
      limits_(std::move(limits)),
      clock_(clock),
      progress_(std::move(progress)),
      done_(std::move(done)),
      file_(path_),
      headersTimer_(clock.makeTimer(false)),
      stallTimer_(clock.makeTimer(false)),
      pauseTimer_(clock.makeTimer(false)) {}

InstallerDownload::~InstallerDownload() {
  done_ = nullptr;
  endPass();
}

void InstallerDownload::start() {
  if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    const QString why = file_.errorString();
    return finish(quarlo::Error(why.isEmpty() ? "не получилось" : why.toStdString()));
  }
  if (progress_) progress_(0);
  pass();
}

void InstallerDownload::pass() {
  QNetworkRequest request(url_);
  request.setRawHeader("Range", "bytes=" + QByteArray::number(offset_) + "-" +
                                    QByteArray::number(offset_ + limits_.rangeBytes - 1));
  if (!limits_.extraTrusted.isEmpty()) {
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(limits_.extraTrusted);
    request.setSslConfiguration(tls);
  }
  status_ = 0;
  accepted_ = false;
  passStart_ = offset_;
  // A manager of its own, so the pass's connection is new and goes with it.
  manager_ = new QNetworkAccessManager(this);
  QNetworkReply* reply = manager_->get(request);
  reply->setReadBufferSize(kReadBuffer);
  reply_ = reply;
  connect(reply, &QNetworkReply::metaDataChanged, this, [this] { onHeaders(); });
  connect(reply, &QNetworkReply::readyRead, this, [this] { onData(); });
  connect(reply, &QNetworkReply::finished, this, [this] { onFinished(); });
  headersTimer_->start(limits_.headersMs, [this] { passFailed(kNoAnswer); });
}

void InstallerDownload::onHeaders() {
  if (!reply_ || status_ != 0) return;
  const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status == 0) return;  // not the final headers yet
  status_ = status;
  headersTimer_->stop();
  // A whole file answered to a later range would append the file again after what is there.
  if (status == 200 && offset_ > 0) return passFailed(kNotResumable);
  if (status != 200 && status != 206) {
    return passFailed(QStringLiteral("сервер обновлений ответил %1").arg(status));
  }
  accepted_ = true;
  stallTimer_->start(limits_.stallMs, [this] { passFailed(kStalled); });
}

void InstallerDownload::onData() {
  if (!accepted_) onHeaders();
  if (!accepted_ || !reply_) return;
  bool any = false;
  while (reply_ && reply_->bytesAvailable() > 0) {
    const QByteArray piece = reply_->read(kPiece);
    if (piece.isEmpty()) break;
    if (file_.write(piece) != piece.size()) {
      const QString why = file_.errorString();
      endPass();
      return finish(quarlo::Error(why.isEmpty() ? "не получилось" : why.toStdString()));
    }
    digest_.addData(piece);
    offset_ += piece.size();
    any = true;
  }
  if (!any) return;
  stallTimer_->start(limits_.stallMs, [this] { passFailed(kStalled); });
  if (progress_) progress_(offset_);
}

void InstallerDownload::onFinished() {
  if (!reply_) return;
  // What arrived before a broken connection is good and stays: the next pass starts after it.
  onData();
  if (!reply_) return;  // the data itself ended the pass
  if (reply_->error() != QNetworkReply::NoError) return passFailed(reply_->errorString());
  if (!accepted_) return passFailed(kNoAnswer);
  const int status = status_;
  const bool brought = offset_ > passStart_;
  endPass();
  if (status == 200 || size_ < 1) return finish(QString::fromLatin1(digest_.result().toHex()));
  // An empty piece is no progress: counted as a failure, so such a server cannot keep the
  // download asking for ever.
  if (!brought) return passFailed(kStalled);
  failures_ = 0;
  if (offset_ >= size_) return finish(QString::fromLatin1(digest_.result().toHex()));
  pass();
}

void InstallerDownload::passFailed(const QString& why) {
  endPass();
  ++failures_;
  if (failures_ > allowedRetries_) return finish(quarlo::Error(why.toStdString()));
  // What arrived stays in the file; the next pass asks for the first missing byte.
  pauseTimer_->start(std::min(failures_, 10) * limits_.backoffStepMs, [this] { pass(); });
}

void InstallerDownload::endPass() {
  headersTimer_->stop();
  stallTimer_->stop();
  if (QNetworkReply* reply = reply_) {
    reply_ = nullptr;  // abort() emits finished at once; the handlers see the pass is over
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
  }
  if (manager_) {
    manager_->deleteLater();
    manager_ = nullptr;
  }
}

void InstallerDownload::finish(quarlo::Result<QString> result) {
  pauseTimer_->stop();
  file_.close();
  if (auto done = std::move(done_)) done(std::move(result));
}

}  // namespace quarlo::app
