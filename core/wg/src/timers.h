#pragma once
// The protocol's timer rules as small named hooks. A peer calls the hook for each event with
// the current time; the device's timer thread asks due() which deadlines have passed. No
// thread, no sleeping and no clock of its own, so the rules are tested by handing it times.
#include <cstdint>

namespace wg {

constexpr int64_t kSecond = 1'000'000'000LL;
constexpr int64_t kRekeyAfterTime = 120 * kSecond;
constexpr int64_t kRejectAfterTime = 180 * kSecond;
constexpr int64_t kRekeyAttemptTime = 90 * kSecond;
constexpr int64_t kRekeyTimeout = 5 * kSecond;
constexpr int64_t kKeepaliveTimeout = 10 * kSecond;
constexpr int64_t kMaxJitter = kSecond / 3;
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
constexpr int kMaxHandshakeAttempts = int(kRekeyAttemptTime / kRekeyTimeout);  // 18

// What a due deadline asks the peer to do.
enum TimerAction : unsigned {
  kRetransmitHandshake = 1u << 0,  // send the initiation again
  kGiveUpHandshake = 1u << 1,      // 90 s of attempts: stop, drop queued packets
  kSendKeepalive = 1u << 2,        // we received data and sent nothing for 10 s
  kNewHandshake = 1u << 3,         // we sent data and heard nothing for 15 s
  kZeroKeys = 1u << 4,             // no new handshake for 540 s: wipe every key
  kPersistentKeepalive = 1u << 5,
};

class PeerTimers {
 public:
  void setPersistentKeepalive(int64_t intervalNs) { persistentInterval_ = intervalNs; }

  void dataSent(int64_t now);
  void dataReceived(int64_t now);
  void authenticatedSent(int64_t now);
  void authenticatedReceived(int64_t now);
  // Any authenticated packet either way: restarts the persistent keepalive.
  void authenticatedTraversal(int64_t now);
  // An initiation went out; jitterNs spreads retries so two peers do not stay in step.
  void handshakeInitiated(int64_t now, int64_t jitterNs);
  void handshakeComplete(int64_t now);
  void sessionDerived(int64_t now);
  void stop();

  // Deadlines that passed at NOW, disarmed; a retransmit past the last attempt comes back as
  // kGiveUpHandshake instead.
  unsigned due(int64_t now);

  int attempts() const { return attempts_; }
  // The earliest armed deadline, or 0 when none is armed (for sleeping until it).
  int64_t nextDeadline() const;

 private:
  struct Deadline {
    int64_t at = 0;
    bool armed = false;
    void arm(int64_t t) { at = t, armed = true; }
    void disarm() { armed = false; }
    bool passed(int64_t now) const { return armed && now >= at; }
  };
  Deadline retransmit_, keepalive_, newHandshake_, zeroKeys_, persistent_;
  int64_t persistentInterval_ = 0;
  int attempts_ = 0;
};

}  // namespace wg
