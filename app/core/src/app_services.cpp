/*
 * Holds what the screens share and makes API clients from it.
 */
#include "appcore/app_services.h"

namespace quarlo::app {

AppServices::AppServices(LocalStore& store, LinkOpener& links, ApiSettings api, AppClock& clock,
                         QObject* parent)
    : QObject(parent), store_(store), links_(links), api_(std::move(api)), clock_(clock) {}

// The token is read anew on each call, so a client made after a sign-in carries the new one.
ApiClient AppServices::api() const {
  return ApiClient(store_.secureValue(QStringLiteral("token")).value_or(QString()), api_);
}

}  // namespace quarlo::app
