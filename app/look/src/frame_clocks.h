#pragma once
// The two frame clocks as small state machines: they decide when a ticker runs and what the
// clock reads after a tick, so the rules are testable without a display or a real ticker.
// The owner starts or stops its real ticker when told, and feeds the ticker's elapsed time
// (from the ticker's own start) into onTick, with the frame's time on a clock every ticker of
// the process shares: a clock moves on only when that time enters its next step, so the
// emblem's and the backdrop's steps fall in the same frames (every backdrop step is one of the
// emblem's) and the window is redrawn once for both.
#include <cstdint>

namespace quarlo::look {

enum class Lifecycle { Resumed, Inactive, Hidden, Paused, Detached };

enum class TickerCommand { None, Start, Stop };

class EmblemClock {
 public:
  static constexpr double kStillValue = 99.0;
  static constexpr std::int64_t kMinStepMs = 50;

  // Once, after the first frame the emblem is shown in.
  TickerCommand onFirstFrame(bool animationsDisabled);
  // The system's setting changed after the first frame: a moving emblem holds still, a still
  // one starts its reveal.
  TickerCommand setAnimationsDisabled(bool disabled);
  TickerCommand onLifecycle(Lifecycle state);
  // True when the clock changed and the emblem needs a repaint.
  bool onTick(std::int64_t elapsedMs, std::int64_t frameMs);
  bool onTick(std::int64_t elapsedMs) { return onTick(elapsedMs, elapsedMs); }

  double seconds() const { return seconds_; }
  bool still() const { return mode_ == Mode::Still; }
  bool ticking() const { return running_; }

 private:
  enum class Mode { WaitingForFirstFrame, Still, Animated };
  TickerCommand start();

  Mode mode_ = Mode::WaitingForFirstFrame;
  bool running_ = false;
  std::int64_t lastStep_ = 0;
  double seconds_ = 0.0;
};

class BackdropClock {
 public:
  static constexpr std::int64_t kMinStepMs = 100;

  // At creation the app counts as active and animations as enabled; the owner reports the
  // accessibility setting as soon as it can read it.
  TickerCommand start() { return reconcile(); }
  TickerCommand setAnimationsDisabled(bool disabled);
  TickerCommand onLifecycle(Lifecycle state);
  bool onTick(std::int64_t elapsedMs, std::int64_t frameMs);
  bool onTick(std::int64_t elapsedMs) { return onTick(elapsedMs, elapsedMs); }

  double milliseconds() const { return milliseconds_; }
  // The time the backdrop paints: frozen at 0 while animations are disabled.
  double paintSeconds() const { return animationsDisabled_ ? 0.0 : milliseconds_ / 1000.0; }
  bool animationsDisabled() const { return animationsDisabled_; }
  bool ticking() const { return running_; }

 private:
  TickerCommand reconcile();

  bool active_ = true;
  bool animationsDisabled_ = false;
  bool running_ = false;
  std::int64_t lastStep_ = 0;
  double offsetMs_ = 0.0;
  double milliseconds_ = 0.0;
};

// The frame time both clocks step on: milliseconds on the process's monotonic clock.
std::int64_t sharedFrameMs();

}  // namespace quarlo::look
