#pragma once
// The device's own internet, without the backend: a lookup of a well-known public host name
// through the system resolver, then a plain-HTTP GET of a connectivity-check address that
// answers 204 with an empty body. Both are build settings beside the backend hosts; tests and
// the demo point them at servers of their own. The request carries none of the backend
// client's headers and goes past any proxy setting: it is about the network, not the backend.
#include <functional>

#include <QObject>
#include <QString>
#include <QUrl>

#include "appcore/app_clock.h"

namespace quarlo::app {

struct ConnectivitySettings {
  QString lookupName;  // looked up through the system resolver (any address family)
  QUrl url;            // http://host[:port]/path, answers 204
  int lookupMs = 6000;
  int requestMs = 8000;

  // The build's settings (QUARLO_CHECK_LOOKUP, QUARLO_CHECK_URL).
  static const ConnectivitySettings& product();
};

struct ConnectivityResult {
  bool answered = false;  // an HTTP status line arrived
  int status = 0;         // its status code
  qint64 ms = 0;          // from the lookup's start to the answer, lookup included
  QString failure;        // why nothing answered (for the debug output; the screen has its text)
};

// Runs once; `done` comes on the UI thread, at most once, and never after `context` is gone.
// The lookup gives up after lookupMs, the request after requestMs from the lookup's end;
// both count on `clock`, as does the answer's time.
void checkConnectivity(const ConnectivitySettings& settings, AppClock& clock, QObject* context,
                       std::function<void(ConnectivityResult)> done);

}  // namespace quarlo::app
