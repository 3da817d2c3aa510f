#include <gtest/gtest.h>

#include "replay.h"

namespace wg {
namespace {

TEST(Replay, RejectsRepeatedAndTooOldCounters) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(5));
  EXPECT_TRUE(w.accept(3));  // late but inside the window
  EXPECT_FALSE(w.accept(3));
  EXPECT_FALSE(w.check(5));

  EXPECT_TRUE(w.accept(10000));
  EXPECT_FALSE(w.accept(10000 - ReplayWindow::kWindow - 1));  // fell out of the window
  EXPECT_TRUE(w.accept(10000 - ReplayWindow::kWindow));       // the oldest still inside
  EXPECT_FALSE(w.accept(10000 - ReplayWindow::kWindow));
  EXPECT_FALSE(w.accept(5));
}

TEST(Replay, SlidingClearsReusedWords) {
  ReplayWindow w;
  // Every counter once, in order and with gaps, across several turns of the ring.
  for (uint64_t c = 0; c < 20000; c += 3) ASSERT_TRUE(w.accept(c)) << c;
  for (uint64_t c = 19998 - 900; c < 20000; c += 3) EXPECT_FALSE(w.accept(c)) << c;
  for (uint64_t c = 19999 - 900; c < 20000; c += 3) EXPECT_TRUE(w.accept(c)) << c;
  // A jump far ahead forgets everything behind the window.
  EXPECT_TRUE(w.accept(1'000'000));
  EXPECT_TRUE(w.accept(1'000'000 - 100));
  EXPECT_FALSE(w.accept(19999));
}

TEST(Replay, RefusesCountersPastTheLimit) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(kRejectAfterMessages - 1));
  EXPECT_FALSE(w.accept(kRejectAfterMessages));
  EXPECT_FALSE(w.accept(~uint64_t(0)));
}

}  // namespace
}  // namespace wg
