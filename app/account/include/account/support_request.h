#pragma once
// One support request: the diagnostic report of this device (with no extra lines), then the
// request with the user's text. Shared by the settings page and the help page.
#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include "appcore/api_client.h"
#include "appcore/connection_controller.h"
#include "appcore/local_store.h"

namespace quarlo::account {

// `text` is sent trimmed. `done` runs on the UI thread with the backend's answer; nothing runs
// once `context` is gone.
void sendSupportRequest(const app::ApiClient& api, app::ConnectionController& connection,
                        const app::LocalStore& store, const std::optional<QString>& deviceName,
                        const QString& text, QObject* context, app::ApiClient::Reply done);

}  // namespace quarlo::account
