/*
 * Drives two frame clocks by hand, with no window or real ticker behind them. Each call hands in
 * an elapsed time, a lifecycle state or the animation setting; the returned TickerCommand tells
 * the owner whether to start or stop its ticker, and onTick tells whether the picture advances.
 * The emblem's clock waits for its first frame and begins again from zero after a stop, whereas
 * the backdrop's starts on request and adds a new run to the time already reached. The last test
 * feeds both one shared frame time and checks that their steps coincide.
 */
#include "frame_clocks.h"

#include <gtest/gtest.h>

namespace quarlo::look {
namespace {

TEST(EmblemClockTest, TicksAtMostEveryFiftyMilliseconds) {
  EmblemClock clock;
  EXPECT_EQ(clock.onTick(100), false);  // no ticker before the first frame
  ASSERT_EQ(clock.onFirstFrame(false), TickerCommand::Start);
  EXPECT_EQ(clock.onFirstFrame(false), TickerCommand::None);  // only once
  EXPECT_FALSE(clock.onTick(16));
  EXPECT_FALSE(clock.onTick(49));
  EXPECT_TRUE(clock.onTick(50));
  EXPECT_DOUBLE_EQ(clock.seconds(), 0.05);
  // 99 comes only 49 ms after the accepted 50 and is refused. 117 is accepted, and the clock then
  // shows exactly 117 ms, not a multiple of 50.
  EXPECT_FALSE(clock.onTick(99));
  EXPECT_TRUE(clock.onTick(117));
  EXPECT_DOUBLE_EQ(clock.seconds(), 0.117);
}

TEST(EmblemClockTest, StopsInEveryStateButResumedAndReplaysTheReveal) {
  EmblemClock clock;
  clock.onFirstFrame(false);
  clock.onTick(2500);
  EXPECT_EQ(clock.onLifecycle(Lifecycle::Resumed), TickerCommand::None);  // already running
  for (auto state : {Lifecycle::Inactive, Lifecycle::Hidden, Lifecycle::Paused, Lifecycle::Detached}) {
    // A fresh clock already 2.5 seconds in for each state, so that the later reading of 0.0 proves
    // a restart and not a clock that never moved.
    EmblemClock c;
    c.onFirstFrame(false);
    c.onTick(2500);
    EXPECT_EQ(c.onLifecycle(state), TickerCommand::Stop);
    EXPECT_FALSE(c.ticking());
    EXPECT_FALSE(c.onTick(3000));
    EXPECT_EQ(c.onLifecycle(state), TickerCommand::None);
    ASSERT_EQ(c.onLifecycle(Lifecycle::Resumed), TickerCommand::Start);
    EXPECT_DOUBLE_EQ(c.seconds(), 0.0);  // the reveal plays again
    EXPECT_FALSE(c.onTick(20));          // last update was reset with the ticker
    EXPECT_TRUE(c.onTick(60));
    EXPECT_DOUBLE_EQ(c.seconds(), 0.06);
  }
}

TEST(EmblemClockTest, ReducedMotionHoldsAStillPicture) {
  EmblemClock clock;
  EXPECT_EQ(clock.onFirstFrame(true), TickerCommand::None);
  EXPECT_TRUE(clock.still());
  EXPECT_DOUBLE_EQ(clock.seconds(), 99.0);
  EXPECT_EQ(clock.onLifecycle(Lifecycle::Hidden), TickerCommand::None);
  EXPECT_EQ(clock.onLifecycle(Lifecycle::Resumed), TickerCommand::None);
  EXPECT_FALSE(clock.onTick(5000));
  EXPECT_DOUBLE_EQ(clock.seconds(), 99.0);
}

TEST(EmblemClockTest, FollowsTheSettingWhenItChangesAfterTheFirstFrame) {
  EmblemClock clock;
  EXPECT_EQ(clock.setAnimationsDisabled(true), TickerCommand::None) << "before the first frame it decides";
  ASSERT_EQ(clock.onFirstFrame(false), TickerCommand::Start);
  clock.onTick(2500);
  EXPECT_EQ(clock.setAnimationsDisabled(true), TickerCommand::Stop);
  EXPECT_TRUE(clock.still());
  EXPECT_DOUBLE_EQ(clock.seconds(), EmblemClock::kStillValue);
  EXPECT_EQ(clock.setAnimationsDisabled(true), TickerCommand::None);
  EXPECT_EQ(clock.onLifecycle(Lifecycle::Resumed), TickerCommand::None) << "a still emblem ignores the lifecycle";
  ASSERT_EQ(clock.setAnimationsDisabled(false), TickerCommand::Start);
  EXPECT_FALSE(clock.still());
  EXPECT_DOUBLE_EQ(clock.seconds(), 0.0);  // the reveal plays
  // Turned off while stopped by the lifecycle: still, and nothing to stop.
  EXPECT_EQ(clock.onLifecycle(Lifecycle::Hidden), TickerCommand::Stop);
  EXPECT_EQ(clock.setAnimationsDisabled(true), TickerCommand::None);
  EXPECT_TRUE(clock.still());
}

TEST(BackdropClockTest, TicksAtMostEveryHundredMillisecondsFromCreation) {
  BackdropClock clock;
  ASSERT_EQ(clock.start(), TickerCommand::Start);
  EXPECT_FALSE(clock.onTick(99));
  EXPECT_TRUE(clock.onTick(100));
  EXPECT_DOUBLE_EQ(clock.milliseconds(), 100);
  EXPECT_FALSE(clock.onTick(150));
  EXPECT_TRUE(clock.onTick(233));
  EXPECT_DOUBLE_EQ(clock.milliseconds(), 233);
  EXPECT_DOUBLE_EQ(clock.paintSeconds(), 0.233);
}

TEST(BackdropClockTest, KeepsMovingWhenInactiveAndContinuesAfterAStop) {
  BackdropClock clock;
  clock.start();
  clock.onTick(1200);
  EXPECT_EQ(clock.onLifecycle(Lifecycle::Inactive), TickerCommand::None);
  EXPECT_TRUE(clock.onTick(1300));
  for (auto state : {Lifecycle::Hidden, Lifecycle::Paused, Lifecycle::Detached}) {
    BackdropClock c;
    c.start();
    c.onTick(1200);
    EXPECT_EQ(c.onLifecycle(state), TickerCommand::Stop);
    // A tick that arrives after the stop must neither step nor enter the total, or the 1300
    // expected below could not come out.
    EXPECT_FALSE(c.onTick(5000));
    ASSERT_EQ(c.onLifecycle(Lifecycle::Resumed), TickerCommand::Start);
    // The ticker's elapsed time starts from zero again; the clock continues from 1200.
    EXPECT_FALSE(c.onTick(50));
    EXPECT_TRUE(c.onTick(100));
    EXPECT_DOUBLE_EQ(c.milliseconds(), 1300);
  }
  // Inactive after hidden counts as active again.
  BackdropClock c;
  c.start();
  c.onLifecycle(Lifecycle::Hidden);
  EXPECT_EQ(c.onLifecycle(Lifecycle::Inactive), TickerCommand::Start);
}

TEST(BackdropClockTest, ReducedMotionStopsAndPaintsTimeZero) {
  BackdropClock clock;
  clock.start();
  clock.onTick(4000);
  EXPECT_EQ(clock.setAnimationsDisabled(true), TickerCommand::Stop);
  // Only the painted time drops to zero. The stored 4000 ms survive the setting, which is why 100
  // ms of a new run give 4100 below.
  EXPECT_DOUBLE_EQ(clock.paintSeconds(), 0.0);
  EXPECT_EQ(clock.onLifecycle(Lifecycle::Resumed), TickerCommand::None);
  EXPECT_EQ(clock.setAnimationsDisabled(false), TickerCommand::Start);
  EXPECT_TRUE(clock.onTick(100));
  EXPECT_DOUBLE_EQ(clock.milliseconds(), 4100);
}

TEST(FrameClocksTest, BothStepInTheSameFramesOnTheSharedFrameTime) {
  // A 60 Hz display; the two tickers started at different frames, so their elapsed times differ.
  for (const int emblemStartFrame : {0, 1, 3, 7}) {
    SCOPED_TRACE(emblemStartFrame);
    EmblemClock emblem;
    BackdropClock backdrop;
    backdrop.start();
    const std::int64_t origin = 123'456'789;  // the shared clock's reading at frame 0
    int emblemSteps = 0, backdropSteps = 0, redraws = 0;
    for (int frame = 0; frame < 600; ++frame) {
      // The division is done in whole numbers before the addition, so frames fall at 0, 16, 33,
      // 50, 66, 83 and 100 ms after the origin.
      const std::int64_t now = origin + frame * 1000 / 60;
      if (frame == emblemStartFrame) emblem.onFirstFrame(false);
      // With the emblem started at frame 3, frame 6 is 50 ms into its own run but 100 ms into the
      // backdrop's. The second argument is the same reading for both, which is what their steps
      // can line up on. The && keeps the emblem from being ticked before its first frame.
      const bool e = frame >= emblemStartFrame &&
                     emblem.onTick(now - (origin + emblemStartFrame * 1000 / 60), now);
      const bool b = backdrop.onTick(now - origin, now);
      // The emblem's starting frame is left out because its elapsed time is still zero there, so
      // the backdrop may step alone.
      if (b && frame > emblemStartFrame) {
        EXPECT_TRUE(e) << "the backdrop stepped alone at frame " << frame;
      }
      emblemSteps += e;
      backdropSteps += b;
      redraws += e || b;
    }
    // Ten seconds: 20 emblem steps and 10 backdrop steps a second, in 20 redraws a second.
    EXPECT_NEAR(emblemSteps, 200, 2);
    EXPECT_NEAR(backdropSteps, 100, 2);
    // Steps in separate frames would add up to about 300 redraws, so 200 means they share frames.
    // Starting at frame 7 costs the emblem 116 ms, about two steps, hence the tolerance.
    EXPECT_NEAR(redraws, 200, 2);
  }
}

}  // namespace
}  // namespace quarlo::look
