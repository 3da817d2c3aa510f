#include "appcore/network_probe.h"

#include <memory>

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

namespace quarlo::app {
namespace {

constexpr qint64 kDefaultPeriodSec = 21600;

QString textOf(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return QString();
  return QString::fromStdString(v.dump());
}

// A whole number, from a JSON number or a decimal text; nothing otherwise.
std::optional<qint64> integerOf(const Json& v) {
  if (v.is_number_integer()) return v.get<qint64>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= -9e15 && d <= 9e15) return static_cast<qint64>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    bool ok = false;
    const qint64 n = QString::fromStdString(v.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

// One target: TCP connect, then a TLS handshake over it, each under its limit.
class TargetMeasurement : public QObject {
 public:
  TargetMeasurement(ProbeTarget target, ProbeLimits limits, std::function<void(Json)> done, QObject* parent)
      : QObject(parent), target_(std::move(target)), limits_(limits), done_(std::move(done)) {}

  void start() {
    socket_ = new QSslSocket(this);
    socket_->setProxy(QNetworkProxy::NoProxy);  // the path itself is what is measured
    // Timings only, never a trust decision: any certificate completes the handshake, and the
    // connection is closed without sending anything over it.
    socket_->setPeerVerifyMode(QSslSocket::QueryPeer);
    socket_->setPeerVerifyName(target_.sni);
    QObject::connect(socket_, &QSslSocket::sslErrors, this, [this] { socket_->ignoreSslErrors(); });
    QObject::connect(socket_, &QSslSocket::connected, this, [this] {
      tcp_ = clock_.elapsed();
      limit_.start(limits_.handshakeMs);
      socket_->startClientEncryption();
    });
    QObject::connect(socket_, &QSslSocket::encrypted, this, [this] {
      tls_ = clock_.elapsed() - *tcp_;
      finish();
    });
    QObject::connect(socket_, &QAbstractSocket::errorOccurred, this, [this] { finish(); });
    limit_.setSingleShot(true);
    QObject::connect(&limit_, &QTimer::timeout, this, [this] { finish(); });
    clock_.start();
    limit_.start(limits_.connectMs);
    socket_->connectToHost(target_.host, static_cast<quint16>(target_.port));
  }

 private:
  void finish() {
    if (finished_) return;
    finished_ = true;
    limit_.stop();
    Json result = Json::object();
    result["id"] = target_.id.toStdString();
    result["tcp"] = tcp_ ? Json(*tcp_) : Json(nullptr);
    result["tls"] = tls_ ? Json(*tls_) : Json(nullptr);
    if (tls_) {
      // A finished handshake ends with an orderly close (close_notify, then FIN): cutting the
      // connection at once could make the server lose the last handshake message. The result
      // does not wait for it; the socket goes once closed, or at the latest after a second.
      QObject::connect(socket_, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
      QTimer::singleShot(kCloseGraceMs, this, [this] {
        socket_->abort();
        deleteLater();
      });
      socket_->disconnectFromHost();
    } else {
      socket_->abort();
      deleteLater();
    }
    auto done = std::move(done_);
    if (done) done(std::move(result));
  }

  static constexpr int kCloseGraceMs = 1000;

  const ProbeTarget target_;
  const ProbeLimits limits_;
  std::function<void(Json)> done_;
  QSslSocket* socket_ = nullptr;
  QElapsedTimer clock_;
  QTimer limit_;
  std::optional<qint64> tcp_, tls_;
  bool finished_ = false;
};

}  // namespace

std::vector<ProbeTarget> probeTargets(const Json& order) {
  std::vector<ProbeTarget> out;
  if (!order.is_object() || !order.contains("targets") || !order["targets"].is_array()) return out;
  for (const Json& t : order["targets"]) {
    if (!t.is_object()) continue;
    ProbeTarget target;
    target.id = textOf(t.value("id", Json()));
    target.host = textOf(t.value("host", Json()));
    target.sni = t.contains("sni") && !t["sni"].is_null() ? textOf(t["sni"]) : target.host;
    const auto port = t.contains("port") ? integerOf(t["port"]) : std::optional<qint64>(443);
    if (target.id.isEmpty() || target.host.isEmpty() || target.sni.isEmpty()) continue;
    if (!port || *port < 1 || *port > 65535) continue;
    target.port = static_cast<int>(*port);
    out.push_back(std::move(target));
  }
  return out;
}

qint64 probePeriod(const Json& order) {
  if (!order.is_object() || !order.contains("every")) return kDefaultPeriodSec;
  return integerOf(order["every"]).value_or(kDefaultPeriodSec);
}

void measureTargets(const std::vector<ProbeTarget>& targets, ProbeLimits limits, QObject* context,
                    std::function<void(Json)> done) {
  struct Collected {
    Json results;
    size_t pending = 0;
    std::function<void(Json)> done;
  };
  auto collected = std::make_shared<Collected>();
  collected->results = Json::array();
  for (size_t i = 0; i < targets.size(); ++i) collected->results.push_back(Json());
  collected->pending = targets.size();
  collected->done = std::move(done);
  if (targets.empty()) {
    if (collected->done) collected->done(collected->results);
    return;
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    auto* m = new TargetMeasurement(targets[i], limits, [collected, i](Json result) {
      collected->results[i] = std::move(result);
      if (--collected->pending == 0 && collected->done) collected->done(std::move(collected->results));
    }, context);
    m->start();
  }
}

}  // namespace quarlo::app
