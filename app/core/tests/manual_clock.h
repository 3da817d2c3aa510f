#pragma once
// A clock that moves only when the test says so. Timers fire from advance(), in deadline order,
// with the clock standing at each timer's deadline while it runs.
#include <algorithm>
#include <memory>
#include <vector>

#include <QDateTime>

#include "appcore/app_clock.h"

namespace quarlo::app::test {

class ManualClock final : public AppClock {
 public:
  explicit ManualClock(qint64 startSeconds = 1'800'000'000) : nowMs_(startSeconds * 1000) {}

  qint64 nowSeconds() const override { return nowMs_ / 1000; }
  qint64 monotonicMs() const override { return nowMs_; }
  QDate today() const override { return QDateTime::fromMSecsSinceEpoch(nowMs_).date(); }
  std::unique_ptr<AppTimer> makeTimer(bool repeating) override {
    return std::make_unique<Timer>(*this, repeating);
  }

  qint64 nowMs() const { return nowMs_; }
  // Moves the clock forward, firing every timer that falls due on the way.
  void advance(qint64 ms) {
    const qint64 target = nowMs_ + ms;
    for (;;) {
      Timer* next = nullptr;
      for (Timer* t : timers_) {
        if (t->active_ && t->deadline_ <= target &&
            (!next || t->deadline_ < next->deadline_ ||
             (t->deadline_ == next->deadline_ && t->order_ < next->order_))) {
          next = t;
        }
      }
      if (!next) break;
      nowMs_ = std::max(nowMs_, next->deadline_);
      if (next->repeating_) next->deadline_ += std::max(1, next->interval_);
      else next->active_ = false;
      auto fire = next->fire_;  // the callback may restart or drop its timer
      if (fire) fire();
    }
    nowMs_ = target;
  }
  // Puts the clock at a moment without firing anything (for a start at a chosen time).
  void setSeconds(qint64 seconds) { nowMs_ = seconds * 1000; }
  int activeTimers() const {
    return static_cast<int>(std::count_if(timers_.begin(), timers_.end(), [](Timer* t) { return t->active_; }));
  }

 private:
  class Timer final : public AppTimer {
   public:
    Timer(ManualClock& clock, bool repeating) : clock_(clock), repeating_(repeating) {
      clock_.timers_.push_back(this);
    }
    ~Timer() override { std::erase(clock_.timers_, this); }
    void start(int intervalMs, std::function<void()> fire) override {
      interval_ = intervalMs;
      fire_ = std::move(fire);
      deadline_ = clock_.nowMs_ + intervalMs;
      order_ = ++clock_.starts_;
      active_ = true;
    }
    void stop() override { active_ = false; }
    bool active() const override { return active_; }

    ManualClock& clock_;
    const bool repeating_;
    bool active_ = false;
    int interval_ = 0;
    qint64 deadline_ = 0;
    quint64 order_ = 0;
    std::function<void()> fire_;
  };

  qint64 nowMs_;
  quint64 starts_ = 0;
  std::vector<Timer*> timers_;
};

}  // namespace quarlo::app::test
