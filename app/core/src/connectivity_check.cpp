#include "appcore/connectivity_check.h"

#include <memory>

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>

#include "appcore/off_thread.h"
#include "platform/name_resolver.h"

namespace quarlo::app {
namespace {

// The longest status line and headers read before an answer counts as garbage.
constexpr qsizetype kMaxHead = 8192;

// One run: owns its timers and socket; deletes itself when it has answered or its context went.
class Attempt : public QObject {
 public:
  Attempt(const ConnectivitySettings& settings, AppClock& clock, QObject* context,
          std::function<void(ConnectivityResult)> done)
      : settings_(settings), clock_(clock), context_(context), done_(std::move(done)),
        timer_(clock.makeTimer(false)) {
    // The run dies with its caller: nothing is delivered to a page that is gone.
    if (context) QObject::connect(context, &QObject::destroyed, this, [this] { finishSilently(); });
  }

  void start() {
    t0_ = clock_.monotonicMs();
    const QUrl& url = settings_.url;
    if (url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
      // Delivered from the event loop like every other answer.
      const QString why = QStringLiteral("адрес проверки не http: ") + url.toString();
      QMetaObject::invokeMethod(this, [this, why] { fail(why); }, Qt::QueuedConnection);
      return;
    }
    timer_->start(settings_.lookupMs, [this] { later(QStringLiteral("поиск имени не уложился в срок")); });
    // The system resolver itself on a thread of its own, every time: Qt's lookup would answer
    // from its cache, which says nothing about the network now. A lookup that outlives its
    // time limit finishes on its thread and is dropped.
    const std::string name = settings_.lookupName.toStdString();
    worker_.run<quarlo::Result<std::string>>(
        [name]() -> quarlo::Result<std::string> {
          auto found = platform::resolveHost(name);
          if (!found.ok()) return found.error;
          return found.value.front().text();
        },
        [this](quarlo::Result<std::string> r) { looked(r); });
  }

 private:
  void looked(const quarlo::Result<std::string>& found) {
    if (finished_) return;
    if (!found.ok()) return fail(QStringLiteral("имя не найдено: ") + QString::fromStdString(found.error.text));
    timer_->start(settings_.requestMs, [this] { later(QStringLiteral("адрес проверки не ответил в срок")); });
    socket_ = std::make_unique<QTcpSocket>();
    socket_->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(socket_.get(), &QTcpSocket::connected, this, [this] { sendRequest(); });
    QObject::connect(socket_.get(), &QTcpSocket::readyRead, this, [this] { readAnswer(); });
    QObject::connect(socket_.get(), &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
      if (!finished_) readAnswer(true);
    });
    const QUrl& url = settings_.url;
    const quint16 port = quint16(url.port(80));
    // The looked-up name is the address's own host: its answer is used, not looked up again.
    if (QString::compare(url.host(), settings_.lookupName, Qt::CaseInsensitive) == 0) {
      socket_->connectToHost(QHostAddress(QString::fromStdString(found.value)), port);
    } else {
      socket_->connectToHost(url.host(), port);
    }
  }

  void sendRequest() {
    const QUrl& url = settings_.url;
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    if (url.port() > 0) host += ':' + QByteArray::number(url.port());
    socket_->write("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  }

  // The status line is the answer; the rest (an empty body) does not matter.
  void readAnswer(bool closed = false) {
    if (finished_) return;
    head_ += socket_->readAll();
    const qsizetype eol = head_.indexOf("\r\n");
    if (eol < 0) {
      if (closed || head_.size() > kMaxHead) fail(QStringLiteral("адрес проверки не ответил по HTTP"));
      return;
    }
    const QList<QByteArray> parts = head_.left(eol).split(' ');
    bool ok = false;
    const int status = parts.size() >= 2 && parts[0].startsWith("HTTP/1.") && parts[1].size() == 3
                           ? parts[1].toInt(&ok) : 0;
    if (!ok) return fail(QStringLiteral("адрес проверки ответил не по HTTP"));
    ConnectivityResult r;
    r.answered = true;
    r.status = status;
    r.ms = clock_.monotonicMs() - t0_;
    finish(r);
  }

  // From a timer's callback: the timer is dropped when the run finishes, never inside its own
  // callback.
  void later(const QString& why) {
    QMetaObject::invokeMethod(this, [this, why] { fail(why); }, Qt::QueuedConnection);
  }

  void fail(const QString& why) {
    ConnectivityResult r;
    r.ms = clock_.monotonicMs() - t0_;
    r.failure = why;
    finish(r);
  }

  void finish(const ConnectivityResult& r) {
    if (finished_) return;
    finished_ = true;
    // The timer goes now: the clock it belongs to may be gone before this object is deleted.
    timer_.reset();
    if (socket_) socket_->abort();
    auto done = std::move(done_);
    deleteLater();
    if (done && (!hadContext_ || context_)) done(r);
  }

  void finishSilently() {
    done_ = nullptr;
    finish({});
  }

  const ConnectivitySettings settings_;
  AppClock& clock_;
  QPointer<QObject> context_;
  const bool hadContext_ = context_ != nullptr;
  std::function<void(ConnectivityResult)> done_;
  std::unique_ptr<AppTimer> timer_;
  std::unique_ptr<QTcpSocket> socket_;
  QByteArray head_;
  qint64 t0_ = 0;
  bool finished_ = false;
  OffThread worker_{this};  // last: its results stop before the members above go
};

}  // namespace

const ConnectivitySettings& ConnectivitySettings::product() {
  static const ConnectivitySettings settings = [] {
    ConnectivitySettings s;
    s.lookupName = QStringLiteral(QUARLO_CHECK_LOOKUP);
    s.url = QUrl(QStringLiteral(QUARLO_CHECK_URL));
    return s;
  }();
  return settings;
}

void checkConnectivity(const ConnectivitySettings& settings, AppClock& clock, QObject* context,
                       std::function<void(ConnectivityResult)> done) {
  auto* attempt = new Attempt(settings, clock, context, std::move(done));
  attempt->start();
}

}  // namespace quarlo::app
