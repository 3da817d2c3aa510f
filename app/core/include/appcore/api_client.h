#pragma once
// The transport of every backend call: two hosts with failover, one process-wide preference
// for the host that answered last, a time limit per attempt covering the whole answer, a
// fresh connection per attempt, and one error type. Calls start on the UI thread and complete
// there; several may be in flight.
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "appcore/api_answer.h"
#include "appcore/api_settings.h"

namespace quarlo::app {

class ApiClient {
 public:
  using Reply = std::function<void(ApiResult)>;

  explicit ApiClient(QString token, ApiSettings settings = ApiSettings::product());

  const QString& token() const { return token_; }

  // `context` ends the call early when it is destroyed: the reply is then dropped.
  void post(const QString& path, const Json& body, QObject* context, Reply reply) const;
  void post(const QString& path, QObject* context, Reply reply) const {
    post(path, Json::object(), context, std::move(reply));
  }
  void get(const QString& path, QObject* context, Reply reply) const;

  // The index (0 or 1) of the host that produced the last HTTP answer in this process.
  static int preferredHost();
  // Back to the primary host, as at process start (for tests that start from a clean slate).
  static void resetPreferredHost();

  // Turns one received answer into the call's result.
  static ApiResult decode(int status, const QByteArray& body) { return decodeAnswer(status, body); }

 private:
  void send(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
            QObject* context, Reply reply) const;

  QString token_;
  std::shared_ptr<const ApiSettings> settings_;
};

}  // namespace quarlo::app
