// The screen tests share one offscreen application with the look installed.
#include <QtQml/qqmlextensionplugin.h>

#include "support/qt_test_env.h"

Q_IMPORT_QML_PLUGIN(Quarlo_LookPlugin)
Q_IMPORT_QML_PLUGIN(Quarlo_AccountPlugin)

QUARLO_QT_TEST_ENVIRONMENT;
