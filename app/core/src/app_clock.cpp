#include "appcore/app_clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

namespace quarlo::app {
namespace {

class QtAppTimer final : public AppTimer {
 public:
  explicit QtAppTimer(bool repeating) {
    timer_.setSingleShot(!repeating);
    // Timers of a few seconds and more need no sub-second precision; coarse ones cost less.
    timer_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // A single-shot callback may restart or destroy this timer; call a copy.
      auto fire = fire_;
      if (fire) fire();
    });
  }
  void start(int intervalMs, std::function<void()> fire) override {
    fire_ = std::move(fire);
    timer_.start(intervalMs);
  }
  void stop() override { timer_.stop(); }
  bool active() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  std::function<void()> fire_;
};

class SystemClock final : public AppClock {
 public:
  qint64 nowSeconds() const override { return QDateTime::currentSecsSinceEpoch(); }
  qint64 monotonicMs() const override { return started_.elapsed(); }
  QDate today() const override { return QDate::currentDate(); }
  std::unique_ptr<AppTimer> makeTimer(bool repeating) override {
    return std::make_unique<QtAppTimer>(repeating);
  }

 private:
  QElapsedTimer started_ = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
};

}  // namespace

AppClock& AppClock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace quarlo::app
