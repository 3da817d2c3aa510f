/*
 * Sends a support request in two steps: it builds a diagnostic report, then posts it together with
 * the trimmed text.
 */
#include "account/support_request.h"

#include <QPointer>

#include "appcore/diagnostic_report.h"

namespace quarlo::account {

void sendSupportRequest(const app::ApiClient& api, app::ConnectionController& connection,
                        const app::LocalStore& store, const std::optional<QString>& deviceName,
                        const QString& text, QObject* context, app::ApiClient::Reply done) {
  const app::DiagnosticReport report(connection, store);
  const QString trimmed = text.trimmed();
  QPointer<QObject> alive(context);
  // The callback holds copies of api and the text, as the report may arrive after this function
  // returns. If context is gone by then, nothing is posted and done is not called.
  report.build(deviceName.value_or(QString()), {}, context,
               [api, trimmed, alive, done = std::move(done)](const QString& diag) {
                 if (!alive) return;
                 app::Json body{{"text", trimmed.toStdString()}, {"app", true}, {"diag", diag.toStdString()}};
                 api.post(QStringLiteral("/vb/api/support"), body, alive.data(), done);
               });
}

}  // namespace quarlo::account
