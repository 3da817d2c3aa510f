// The timer rules, driven with plain times.
#include <gtest/gtest.h>

#include "timers.h"

namespace wg {
namespace {

constexpr int64_t S = kSecond;

TEST(Timers, RetransmitsEveryRekeyTimeoutAndGivesUpAfterAttemptTime) {
  PeerTimers t;
  int64_t now = 1000 * S;
  t.handshakeInitiated(now, 0);
  EXPECT_EQ(t.due(now + 5 * S - 1), 0u);
  int sends = 1;
  int64_t first = now;
  for (;;) {
    now += 5 * S;
    unsigned a = t.due(now);
    if (a & kGiveUpHandshake) break;
    ASSERT_EQ(a, unsigned(kRetransmitHandshake));
    ++sends;
    t.handshakeInitiated(now, S / 3);
    now += S / 3;
  }
  // Attempts cover 90 s: the first send plus one retry per 5 s.
  EXPECT_EQ(sends, 1 + kMaxHandshakeAttempts);
  EXPECT_GE(now - first, kRekeyAttemptTime);
  EXPECT_LT(now - first, kRekeyAttemptTime + 15 * S);
  EXPECT_EQ(t.due(now + 60 * S), 0u);
}

TEST(Timers, JitterIsBounded) {
  PeerTimers t;
  t.handshakeInitiated(0, 10 * S);  // clamped to a third of a second
  EXPECT_EQ(t.due(5 * S + S / 3 - 1), 0u);
  EXPECT_EQ(t.due(5 * S + S / 3), unsigned(kRetransmitHandshake));
}

TEST(Timers, CompletedHandshakeStopsRetries) {
  PeerTimers t;
  t.handshakeInitiated(0, 0);
  t.handshakeComplete(S);
  EXPECT_EQ(t.due(100 * S) & kRetransmitHandshake, 0u);
}

TEST(Timers, PassiveKeepaliveAfterTenSecondsOfSilence) {
  PeerTimers t;
  t.dataReceived(0);
  t.dataReceived(3 * S);  // does not push the deadline
  EXPECT_EQ(t.due(10 * S - 1), 0u);
  EXPECT_EQ(t.due(10 * S), unsigned(kSendKeepalive));
  // Anything we send in between answers it.
  t.dataReceived(20 * S);
  t.authenticatedSent(25 * S);
  EXPECT_EQ(t.due(40 * S), 0u);
}

TEST(Timers, NewHandshakeWhenSentDataGetsNoAnswer) {
  PeerTimers t;
  t.dataSent(0);
  EXPECT_EQ(t.due(15 * S - 1), 0u);
  EXPECT_EQ(t.due(15 * S), unsigned(kNewHandshake));
  t.dataSent(20 * S);
  t.authenticatedReceived(21 * S);
  EXPECT_EQ(t.due(60 * S), 0u);
}

TEST(Timers, KeysZeroedAfterThreeRejectPeriods) {
  PeerTimers t;
  t.sessionDerived(0);
  EXPECT_EQ(t.due(540 * S - 1), 0u);
  EXPECT_EQ(t.due(540 * S), unsigned(kZeroKeys));
  t.sessionDerived(600 * S);
  t.sessionDerived(700 * S);  // a newer session pushes it out
  EXPECT_EQ(t.due(1139 * S), 0u);
  EXPECT_EQ(t.due(1240 * S), unsigned(kZeroKeys));
}

TEST(Timers, PersistentKeepaliveFollowsTraffic) {
  PeerTimers t;
  t.authenticatedTraversal(0);
  EXPECT_EQ(t.due(100 * S), 0u);  // off until an interval is set
  t.setPersistentKeepalive(25 * S);
  t.authenticatedTraversal(0);
  t.authenticatedTraversal(10 * S);
  EXPECT_EQ(t.due(35 * S - 1), 0u);
  EXPECT_EQ(t.due(35 * S), unsigned(kPersistentKeepalive));
}

}  // namespace
}  // namespace wg
