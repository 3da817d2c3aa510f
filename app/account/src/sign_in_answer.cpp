/*
 * Checks single values from sign-in answers: a missing, non-string or empty member counts as
 * absent, and a link passes only if it is strictly valid http or https with a host.
 */
#include "account/sign_in_answer.h"

#include <QUrl>

namespace quarlo::account {

std::optional<QString> textMember(const app::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  QString text = QString::fromStdString(it->get<std::string>());
  if (text.isEmpty()) return std::nullopt;
  return text;
}

bool isWebLink(const QString& link) {
  const QUrl url(link, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == u"https" || scheme == u"http") && !url.host().isEmpty();
}

}  // namespace quarlo::account
