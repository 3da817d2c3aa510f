#pragma once
// One QGuiApplication per test binary on the offscreen platform, with the look installed and
// HOME and XDG_RUNTIME_DIR in a fresh temporary folder (Qt writes caches there).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "look_setup.h"

namespace quarlo::look::testing {

class QtTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    temp_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(temp_->isValid());
    const QByteArray home = temp_->filePath(QStringLiteral("home")).toLocal8Bit();
    const QByteArray runtime = temp_->filePath(QStringLiteral("runtime")).toLocal8Bit();
    QDir().mkpath(QString::fromLocal8Bit(home));
    QDir().mkpath(QString::fromLocal8Bit(runtime));
    QFile::setPermissions(QString::fromLocal8Bit(runtime), QFileDevice::ReadOwner |
                                                               QFileDevice::WriteOwner |
                                                               QFileDevice::ExeOwner);
    setenv("HOME", home.constData(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("QUARLO_REDUCE_MOTION");
    // The motion setting must not ask a desktop here, only the test's own bus when it has one.
    if (sessionBus_.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus_.c_str(), 1);
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
    beforeLook();
    const auto error = installLook();
    ASSERT_TRUE(error.ok()) << error.text;
  }
  void TearDown() override {
    app_.reset();
    temp_.reset();
  }

 protected:
  // What has to be in place before the look is installed (it starts reading the system's
  // animation setting).
  virtual void beforeLook() {}
  std::string sessionBus_;

 private:
  int argc_ = 1;
  char arg0_[8] = "test";
  char* argv_[2] = {arg0_, nullptr};
  std::unique_ptr<QTemporaryDir> temp_;
  std::unique_ptr<QGuiApplication> app_;
};

// Runs the event loop until done() holds or the time is up; returns done().
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

inline void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

}  // namespace quarlo::look::testing

#define QUARLO_QT_TEST_ENVIRONMENT                                                \
  static ::testing::Environment* const quarloQtTestEnvironment [[maybe_unused]] = \
      ::testing::AddGlobalTestEnvironment(new ::quarlo::look::testing::QtTestEnvironment)
