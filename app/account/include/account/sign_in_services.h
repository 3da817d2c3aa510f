#pragma once
// What the app hands the sign-in screens of one QML engine: where the backend is, the link
// opener of the runner and the clock. The shell provides them once per engine; tests provide
// their own servers, a recording opener and a clock they move. Without them the screen uses
// the build's hosts, the desktop's browser and the system clock.
#include <QString>

#include "appcore/api_settings.h"
#include "appcore/app_clock.h"
#include "appcore/link_opener.h"

class QQmlEngine;

namespace quarlo::account {

struct SignInServices {
  app::ApiSettings api = app::ApiSettings::product();
  app::LinkOpener* links = nullptr;  // not owned; must outlive the engine's screens
  app::AppClock* clock = nullptr;    // not owned; must outlive the engine's screens
};

void provideSignInServices(QQmlEngine& engine, SignInServices services);

// The services given to `engine`, or the defaults (also when `engine` is null).
SignInServices signInServices(const QQmlEngine* engine);

}  // namespace quarlo::account
