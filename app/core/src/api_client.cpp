#include "appcore/api_client.h"

#include <atomic>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace quarlo::app {
namespace {

// The one process-wide preference: the host that answered last.
std::atomic<int> g_preferredHost{0};

const QString kNoConnection = QStringLiteral("Нет связи с сервером");

// An answer is anything with an HTTP status that arrived whole; errors of the transport,
// the proxy, TLS and our own abort at the time limit are not answers. A redirect that is not
// followed is the server's answer too.
bool isAnswer(const QNetworkReply* reply) {
  if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return false;
  const int e = reply->error();
  return e == QNetworkReply::NoError || (e >= 201 && e <= 299) ||
         e == QNetworkReply::ProtocolInvalidOperationError || (e >= 401 && e <= 499) ||
         e == QNetworkReply::InsecureRedirectError || e == QNetworkReply::TooManyRedirectsError;
}

// One request with its two attempts. Owned by the caller's context (or by itself when there is
// none) and deleted when it has answered.
class ApiCall : public QObject {
 public:
  ApiCall(QObject* context, std::shared_ptr<const ApiSettings> settings, QByteArray method,
          QString path, std::optional<QByteArray> body, QString token, ApiClient::Reply reply)
      : QObject(context),
        settings_(std::move(settings)),
        method_(std::move(method)),
        path_(std::move(path)),
        body_(std::move(body)),
        token_(std::move(token)),
        reply_(std::move(reply)) {}

  void start() { attempt(0); }

 private:
  void attempt(int j) {
    if (j == 2) return finish(ApiResult{Json::object(), ApiError{kNoConnection, 0}});
    const int host = (j + g_preferredHost.load()) % 2;
    const QString& name = host == 0 ? settings_->primaryHost : settings_->secondaryHost;
    const QUrl url(QStringLiteral("https://") + name + path_, QUrl::StrictMode);
    if (name.isEmpty() || !url.isValid() || url.host().isEmpty()) return attempt(j + 1);

    QNetworkRequest request(url);
    request.setRawHeader("content-type", body_ ? "application/json; charset=utf-8" : "application/json");
    // An empty session goes out as an empty header, not as no header: a null value would
    // make Qt drop it.
    QByteArray session = token_.toUtf8();
    if (session.isNull()) session = QByteArray("");
    request.setRawHeader("x-session", session);
    // Redirects stay on the same host: the session header must not follow one elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    if (!settings_->extraTrusted.isEmpty()) {
      auto tls = QSslConfiguration::defaultConfiguration();
      tls.addCaCertificates(settings_->extraTrusted);
      request.setSslConfiguration(tls);
    }

    // Each attempt gets its own manager, so its connection is new and dies with the attempt.
    manager_ = new QNetworkAccessManager(this);
    QNetworkReply* reply = body_ ? manager_->sendCustomRequest(request, method_, *body_)
                                 : manager_->sendCustomRequest(request, method_);
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit->start(j == 0 ? settings_->firstAttemptMs : settings_->secondAttemptMs);

    connect(reply, &QNetworkReply::finished, this, [this, reply, limit, j, host] {
      limit->stop();
      const bool answered = isAnswer(reply);
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QByteArray body = answered ? reply->readAll() : QByteArray();
      reply->deleteLater();
      manager_->deleteLater();
      manager_ = nullptr;
      if (!answered) return attempt(j + 1);
      g_preferredHost.store(host);
      finish(ApiClient::decode(status, body));
    });
  }

  void finish(ApiResult result) {
    auto reply = std::move(reply_);
    deleteLater();
    if (reply) reply(std::move(result));
  }

  std::shared_ptr<const ApiSettings> settings_;
  QByteArray method_;
  QString path_;
  std::optional<QByteArray> body_;
  QString token_;
  ApiClient::Reply reply_;
  QNetworkAccessManager* manager_ = nullptr;
};

}  // namespace

ApiClient::ApiClient(QString token, ApiSettings settings)
    : token_(std::move(token)), settings_(std::make_shared<const ApiSettings>(std::move(settings))) {}

int ApiClient::preferredHost() { return g_preferredHost.load(); }
void ApiClient::resetPreferredHost() { g_preferredHost.store(0); }

void ApiClient::post(const QString& path, const Json& body, QObject* context, Reply reply) const {
  QByteArray text;
  try {
    text = QByteArray::fromStdString(body.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception&) {
    text = "{}";
  }
  send("POST", path, std::move(text), context, std::move(reply));
}

void ApiClient::get(const QString& path, QObject* context, Reply reply) const {
  send("GET", path, std::nullopt, context, std::move(reply));
}

void ApiClient::send(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
                     QObject* context, Reply reply) const {
  auto* call = new ApiCall(context, settings_, method, path, std::move(body), token_, std::move(reply));
  call->start();
}

}  // namespace quarlo::app
