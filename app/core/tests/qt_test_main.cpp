// main of the app-core tests: a Qt application object for the whole run, with HOME and the
// runtime folders in a temporary place so Qt writes nothing into the real ones.
#include <cstdlib>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#ifdef QUARLO_TEST_GUI_APP
#include "appcore/unhandled_error.h"
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  const QByteArray h = home.path().toLocal8Bit();
  setenv("HOME", h.constData(), 1);
  setenv("XDG_CONFIG_HOME", (h + "/config").constData(), 1);
  setenv("XDG_CACHE_HOME", (h + "/cache").constData(), 1);
  setenv("XDG_DATA_HOME", (h + "/data").constData(), 1);
  if (!getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", h.constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
#ifdef QUARLO_TEST_GUI_APP
  quarlo::app::GuardedApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  return RUN_ALL_TESTS();
}
