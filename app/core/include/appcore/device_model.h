#pragma once
// The device description the account sync sends as "model".
#include <QString>

namespace quarlo::app {

// "Windows · " + the version text, cut to 40 characters when longer.
QString deviceModel(const QString& osVersionText);

// The operating system's name, version and build as the system reports them.
QString osVersionText();

}  // namespace quarlo::app
