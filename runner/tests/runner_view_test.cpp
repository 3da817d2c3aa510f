// The runner ends with status 1 when its window or the app's view cannot be made: no platform
// for the window, a missing or a broken root QML; asked to end by a signal it ends with 0.
// Each case runs the program's own entry in a child process.
#include <QTemporaryDir>
#include <QUrl>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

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

// Sends sig to this process once the runner has taken it over, as the desktop does at log-out
// (after 30 s in any case: a runner that never takes it dies of it, and the case fails).
void signalOnceHandled(int sig) {
  std::thread([sig] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      if (now.sa_handler != SIG_DFL) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(::getpid(), sig);
  }).detach();
}

TEST(RunnerViewDeathTest, TermAndInterruptEndTheLoopWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QTemporaryDir dir;
  const QString file = dir.filePath("Shell.qml");
  FILE* f = std::fopen(file.toLocal8Bit().constData(), "w");
  ASSERT_TRUE(f);
  std::fputs("import QtQuick\nItem { property var shell }\n", f);
  std::fclose(f);
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          signalOnceHandled(sig);
          std::exit(runWith(QUrl::fromLocalFile(file)));
        },
        ::testing::ExitedWithCode(0), "")
        << strsignal(sig);
  }
}

}  // namespace
}  // namespace quarlo::runner
