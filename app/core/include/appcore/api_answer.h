#pragma once
// A backend answer as it arrived (its status and body) turned into a call's result: the
// answer's object, or the one error type with the text the user sees.
#include <optional>

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

#include "appcore/api_error.h"

namespace quarlo::app {

// Member order of request bodies matters to the backend, so JSON keeps insertion order.
using Json = nlohmann::ordered_json;

struct ApiResult {
  Json value = Json::object();  // the answer's object on success
  std::optional<ApiError> error;
  bool ok() const { return !error; }
};

// Shown for an answer the app cannot use: not JSON, or lacking what the call needs.
inline const QString kUnreadableAnswer = QStringLiteral("Сервер ответил непонятно");

ApiResult decodeAnswer(int status, const QByteArray& body);

}  // namespace quarlo::app
