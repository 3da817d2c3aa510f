#pragma once
// A devbackend started for a test on a port the system picks, with its certificate trusted
// by the clients the test makes. Stopped when the object goes.
#include <csignal>

#include <sys/prctl.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "appcore/api_client.h"
#include "qt_wait.h"

namespace quarlo::app::test {

class DevBackendProcess {
 public:
  // `address`: where it listens; `netns`: the named network namespace it runs in (empty: the
  // test's own).
  explicit DevBackendProcess(QStringList extra = {}, QString address = QStringLiteral("127.0.0.1"),
                             QString netns = {})
      : address_(std::move(address)) {
    certPath_ = dir_.path() + "/cert.pem";
    const QStringList arguments = QStringList{"--listen", address_ + ":0", "--cert-out", certPath_} + extra;
    if (netns.isEmpty()) {
      process_.setProgram(QStringLiteral(QUARLO_DEVBACKEND));
      process_.setArguments(arguments);
    } else {
      // "ip netns exec" becomes the server, so the signals below reach it.
      process_.setProgram(QStringLiteral("ip"));
      process_.setArguments(QStringList{"netns", "exec", netns, QStringLiteral(QUARLO_DEVBACKEND)} + arguments);
    }
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // A test that dies without unwinding must not leave its server running.
    process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    QObject::connect(&process_, &QProcess::readyRead, [this] { output_ += QString::fromUtf8(process_.readAll()); });
    process_.start();
    const QRegularExpression listening("listening on https://" + QRegularExpression::escape(address_) + ":(\\d+)");
    waitFor([&] {
      const auto m = listening.match(output_);
      if (m.hasMatch()) port_ = m.captured(1).toInt();
      return port_ > 0 || process_.state() == QProcess::NotRunning;
    });
    cert_ = QSslCertificate::fromPath(certPath_);
  }
  ~DevBackendProcess() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(2000);
  }

  bool running() const { return port_ > 0 && !cert_.isEmpty(); }
  QString host() const { return QStringLiteral("%1:%2").arg(address_).arg(port_); }
  QSslCertificate certificate() const { return cert_.value(0); }
  const QString& output() const { return output_; }

  // Waits for a log line matching `pattern` and gives its first capture.
  QString awaitLog(const QString& pattern, int timeoutMs = 5000) {
    const QRegularExpression re(pattern);
    QString found;
    waitFor(
        [&] {
          auto it = re.globalMatch(output_);
          while (it.hasNext()) found = it.next().captured(1);
          return !found.isEmpty();
        },
        timeoutMs);
    return found;
  }

  // A plain request to this server (the control interface, or a browser opening a page).
  struct Answer {
    int status = 0;
    QByteArray body;
    QByteArray contentRange;
    Json json() const { return Json::parse(body.begin(), body.end(), nullptr, false); }
  };
  Answer request(const QByteArray& method, const QString& pathAndQuery, const QByteArray& body = {},
                 const QList<std::pair<QByteArray, QByteArray>>& headers = {}) {
    QNetworkAccessManager manager;
    QNetworkRequest req(QUrl("https://" + host() + pathAndQuery));
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(cert_);
    req.setSslConfiguration(tls);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    for (const auto& [name, value] : headers) req.setRawHeader(name, value);
    QNetworkReply* reply = manager.sendCustomRequest(req, method, body);
    waitFor([&] { return reply->isFinished(); });
    Answer a{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
             reply->rawHeader("Content-Range")};
    delete reply;
    return a;
  }
  Answer control(const QString& path, const Json& body) {
    return request("POST", path, QByteArray::fromStdString(body.dump()));
  }
  // The requests this server saw on `path`, oldest first.
  Json seen(const QString& path) {
    return request("GET", "/dev/requests?path=" + QUrl::toPercentEncoding(path)).json().value("requests", Json::array());
  }

 private:
  QString address_;
  QTemporaryDir dir_;
  QString certPath_;
  QProcess process_;
  QString output_;
  QList<QSslCertificate> cert_;
  int port_ = 0;
};

// One devbackend for each suite of BASE's cases; each case starts with the backend's scripted
// failures and recorded requests cleared and the clients' preferred host forgotten. A case
// whose backend did not start fails in SetUp.
template <class Base = ::testing::Test>
class DevBackendSuite : public Base {
 protected:
  static void SetUpTestSuite() { backend_ = new DevBackendProcess(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(backend_->running()) << backend_->output().toStdString();
    ApiClient::resetPreferredHost();
    backend_->control("/dev/fail", Json{{"clear_all", true}});
    backend_->control("/dev/requests/clear", Json::object());
  }

  inline static DevBackendProcess* backend_ = nullptr;
};

// A self-signed certificate for 127.0.0.1 made with the openssl tool, as PEM files in `dir`.
struct PemPair {
  QString cert, key;
};
inline PemPair makeCertificate(const QString& dir, const QString& name) {
  PemPair p{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  QProcess openssl;
  openssl.setStandardOutputFile(QProcess::nullDevice());
  openssl.setStandardErrorFile(QProcess::nullDevice());
  openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-days", "2", "-keyout", p.key, "-out", p.cert, "-subj", "/CN=" + name, "-addext",
                            "subjectAltName=IP:127.0.0.1"});
  openssl.waitForFinished(30000);
  return p;
}

// A loopback port nobody listens on: connections to it are refused.
inline QString deadHost() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return QStringLiteral("127.0.0.1:%1").arg(port);
}

// Runs one call to its end.
template <class Call>
ApiResult await(Call call) {
  std::optional<ApiResult> result;
  call([&](ApiResult r) { result = std::move(r); });
  waitFor([&] { return result.has_value(); }, 60000);
  return result.value_or(ApiResult{Json::object(), ApiError{"test: no answer", -1}});
}

}  // namespace quarlo::app::test
