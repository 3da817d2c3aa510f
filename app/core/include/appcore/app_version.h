#pragma once
// Which release this app is: the version text and the build number, one pair of build settings
// (QUARLO_APP_VERSION, QUARLO_BUILD_NUMBER). The account sync sends the version, the updater
// compares offers with the build, the settings page shows both and the diagnostic report
// names both, so they cannot drift apart.
#include <QString>
#include <QtGlobal>

namespace quarlo::app {

// "1.1.24" in the current release.
QString appVersion();
// 1002 in the current release; 0 in a build that does not update itself.
qint64 appBuild();

}  // namespace quarlo::app
