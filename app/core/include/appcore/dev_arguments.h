#pragma once
// Arguments the app takes in development builds only (build setting QUARLO_DEV_ARGS): a
// backend other than the build's hosts and a certificate to trust for it, so the demo and the
// end-to-end tests can run the real program against a development backend. Release builds
// ignore them: nothing from the command line changes where the session token goes.
#include <QStringList>

#include <quarlo/error.h>

#include "appcore/api_settings.h"

namespace quarlo::app {

// Whether this build takes them.
bool devArgumentsEnabled();

// "--api HOST[:PORT]" (both backend hosts) and "--api-ca FILE" (a PEM certificate added to
// the trusted ones), "--check-lookup NAME" and "--check-url http://..." (the connection check's
// lookup name and 204 address, so a test world's own servers answer it). Anything else is
// left to others. A missing value, a file without a certificate or an address that is not
// http fails and changes nothing.
quarlo::Error applyDevArguments(const QStringList& arguments, ApiSettings& api);

}  // namespace quarlo::app
