#pragma once
// The demo driver's command line.
#include <optional>

#include <QString>
#include <QStringList>

#include <quarlo/error.h>

namespace quarlo::demo {

struct DemoOptions {
  QString backend;      // host:port of the development backend
  QString caFile;       // its certificate, trusted in addition to the system's
  QString backendLog;   // its log, where the confirmation URL of a messenger sign-in appears
  QString clientNs;     // the network namespace the service's tunnel lives in
  QString pingTarget;   // a host reached through the tunnel
  int seconds = 0;      // 0: until SIGINT or SIGTERM
  // Only sign in, put the session token into the keychain the runner reads, and end.
  bool keychainSignIn = false;
  bool help = false;
};

quarlo::Result<DemoOptions> parseDemoOptions(const QStringList& args);
const char* demoHelpText();

}  // namespace quarlo::demo
