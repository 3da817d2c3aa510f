#pragma once
// Wall time, the local calendar day and timers, behind one seam so that the 1-second poll, the
// 6-second re-sync, the 30-minute sync and the probe's period can be driven by tests without
// waiting. Everything here is used on the UI thread only.
#include <functional>
#include <memory>

#include <QDate>
#include <QtGlobal>

namespace quarlo::app {

class AppTimer {
 public:
  virtual ~AppTimer() = default;
  // (Re)starts the timer; a running timer is restarted from now.
  virtual void start(int intervalMs, std::function<void()> fire) = 0;
  virtual void stop() = 0;
  virtual bool active() const = 0;
};

class AppClock {
 public:
  virtual ~AppClock() = default;
  // Seconds since 1970-01-01 UTC.
  virtual qint64 nowSeconds() const = 0;
  // Milliseconds on a clock that never jumps, for timing a piece of work (the connection
  // check's answer time); only differences mean anything.
  virtual qint64 monotonicMs() const = 0;
  // Today in the local calendar.
  virtual QDate today() const = 0;
  // A timer that fires once, or every interval when `repeating`. Destroying it stops it.
  virtual std::unique_ptr<AppTimer> makeTimer(bool repeating) = 0;

  // The system's clock with Qt timers.
  static AppClock& system();
};

}  // namespace quarlo::app
