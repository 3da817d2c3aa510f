/*
 * Turns lifecycle, motion-setting and tick events into ticker commands and clock readings. The
 * owner must carry out each returned command, since the running flag changes before the real
 * ticker does. The emblem's clock begins again from zero at each start, while the backdrop's
 * carries its time across pauses.
 */
#include "frame_clocks.h"

#include <chrono>

namespace quarlo::look {

std::int64_t sharedFrameMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TickerCommand EmblemClock::start() {
  running_ = true;
  lastStep_ = 0;
  seconds_ = 0.0;  // the ticker's elapsed time starts again, and the reveal with it
  return TickerCommand::Start;
}

TickerCommand EmblemClock::onFirstFrame(bool animationsDisabled) {
  if (mode_ != Mode::WaitingForFirstFrame) return TickerCommand::None;
  if (animationsDisabled) {
    mode_ = Mode::Still;
    seconds_ = kStillValue;
    return TickerCommand::None;
  }
  mode_ = Mode::Animated;
  return start();
}

TickerCommand EmblemClock::setAnimationsDisabled(bool disabled) {
  if (disabled && mode_ == Mode::Animated) {
    mode_ = Mode::Still;
    seconds_ = kStillValue;
    // The lifecycle may already have stopped the ticker, and then there is nothing left to stop.
    const bool wasRunning = running_;
    running_ = false;
    return wasRunning ? TickerCommand::Stop : TickerCommand::None;
  }
  if (!disabled && mode_ == Mode::Still) {
    mode_ = Mode::Animated;
    return start();
  }
  return TickerCommand::None;
}

TickerCommand EmblemClock::onLifecycle(Lifecycle state) {
  if (mode_ != Mode::Animated) return TickerCommand::None;
  // Coming back replays the reveal from zero; a repeated Resumed leaves a running clock alone.
  if (state == Lifecycle::Resumed) return running_ ? TickerCommand::None : start();
  if (!running_) return TickerCommand::None;
  running_ = false;
  return TickerCommand::Stop;
}

bool EmblemClock::onTick(std::int64_t elapsedMs, std::int64_t frameMs) {
  // Whole division numbers the 50 ms steps: frames at 1001, 1017 and 1034 all fall in step 20, and
  // the one at 1050 enters step 21.
  const std::int64_t step = frameMs / kMinStepMs;
  if (!running_ || step == lastStep_) return false;
  lastStep_ = step;
  seconds_ = static_cast<double>(elapsedMs) / 1000.0;
  return true;
}

TickerCommand BackdropClock::setAnimationsDisabled(bool disabled) {
  animationsDisabled_ = disabled;
  return reconcile();
}

TickerCommand BackdropClock::onLifecycle(Lifecycle state) {
  // A window that merely lost focus keeps its backdrop moving.
  active_ = state == Lifecycle::Resumed || state == Lifecycle::Inactive;
  return reconcile();
}

TickerCommand BackdropClock::reconcile() {
  const bool wanted = active_ && !animationsDisabled_;
  if (running_ && !wanted) {
    // The ticker counts from zero after a restart, so the time reached is kept as a base: stopped
    // at 3200 ms, a tick 150 ms into the next run reads 3350.
    offsetMs_ = milliseconds_;
    running_ = false;
    return TickerCommand::Stop;
  }
  if (!running_ && wanted) {
    lastStep_ = 0;
    running_ = true;
    return TickerCommand::Start;
  }
  return TickerCommand::None;
}

bool BackdropClock::onTick(std::int64_t elapsedMs, std::int64_t frameMs) {
  const std::int64_t step = frameMs / kMinStepMs;
  if (!running_ || step == lastStep_) return false;
  lastStep_ = step;
  milliseconds_ = offsetMs_ + static_cast<double>(elapsedMs);
  return true;
}

}  // namespace quarlo::look
