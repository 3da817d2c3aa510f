// The runner ends with status 1 when its window or the app's view cannot be made: no platform
// for the window, a missing or a broken root QML. Each case runs the program's own entry in a
// child process.
#include <QTemporaryDir>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "runner.h"

namespace quarlo::runner {
namespace {

int runWith(const QUrl& shell, const char* platform = "offscreen") {
  QTemporaryDir home;
  setenv("HOME", home.path().toLocal8Bit().constData(), 1);
  setenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit().constData(), 1);
  setenv("QT_QPA_PLATFORM", platform, 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  char arg0[] = "quarlo";
  char* argv[] = {arg0, nullptr};
  return runRunner(1, argv, RunnerOptions{shell});
}

TEST(RunnerViewDeathTest, MissingShellEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(runWith(QUrl("qrc:/qt/qml/Quarlo/Account/NoSuchShell.qml"))), ::testing::ExitedWithCode(1),
              "вид приложения не создан");
}

TEST(RunnerViewDeathTest, BrokenShellEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QTemporaryDir dir;
  const QString file = dir.filePath("Broken.qml");
  FILE* f = std::fopen(file.toLocal8Bit().constData(), "w");
  ASSERT_TRUE(f);
  std::fputs("import QtQuick\nItem { property int x: }\n", f);
  std::fclose(f);
  EXPECT_EXIT(std::exit(runWith(QUrl::fromLocalFile(file))), ::testing::ExitedWithCode(1), "вид приложения не создан");
}

TEST(RunnerViewDeathTest, NoPlatformForTheWindowEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As without a display: Qt cannot make the window's platform.
  EXPECT_EXIT(std::exit(runWith(defaultRunnerOptions().shellQml, "no-such-platform")), ::testing::ExitedWithCode(1),
              "окно не создано");
}

}  // namespace
}  // namespace quarlo::runner
