#include "appcore/api_answer.h"

#include <QString>

#include "quarlo/json_nesting.h"

namespace quarlo::app {
namespace {

const QString& kUnreadable = kUnreadableAnswer;
const QString kGenericError = QStringLiteral("ошибка");

}  // namespace

ApiResult decodeAnswer(int status, const QByteArray& body) {
  // The app writes answers out again and converts them for the screens, both recursively.
  if (!quarlo::jsonNestingWithin(std::string_view(body.constData(), size_t(body.size())))) {
    return {Json::object(), ApiError{kUnreadable, status}};
  }
  Json parsed;
  try {
    // The parser rejects malformed UTF-8, which the rules count as unreadable too.
    parsed = Json::parse(body.begin(), body.end());
  } catch (const std::exception&) {
    return {Json::object(), ApiError{kUnreadable, status}};
  }
  if (!parsed.is_object()) return {Json::object(), ApiError{kUnreadable, status}};
  const auto error = parsed.find("error");
  const bool hasError = error != parsed.end() && !error->is_null();
  if (status < 400 && !hasError) return {std::move(parsed), std::nullopt};
  QString message = kGenericError;
  if (hasError) {
    message = QString::fromStdString(error->is_string() ? error->get<std::string>()
                                                        : error->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return {Json::object(), ApiError{message, status}};
}

}  // namespace quarlo::app
