#pragma once
// The downloaded installer started silently, detached from the app, which ends right after.
#include <QString>

#include <quarlo/error.h>

namespace quarlo::app {

// The installer's silent run with the app's own arguments; an error when it did not start.
quarlo::Error startInstallerSilently(const QString& path);

}  // namespace quarlo::app
