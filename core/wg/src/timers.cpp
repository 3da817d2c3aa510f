/*
 * Turns traffic and handshake events into one-shot deadlines, which due() disarms and reports as
 * action bits. A reported deadline stays off until a later event arms it, so a dropped bit is a
 * lost action. There is no lock here: the send and receive paths call the hooks under the peer's
 * mutex.
 */
#include "timers.h"

#include <algorithm>

namespace wg {

void PeerTimers::dataSent(int64_t now) {
  // An armed deadline is not moved, so it counts from the first unanswered data: sends at 0 s and
  // 14 s still come due at 15 s.
  if (!newHandshake_.armed) newHandshake_.arm(now + kKeepaliveTimeout + kRekeyTimeout);
}

void PeerTimers::dataReceived(int64_t now) {
  if (!keepalive_.armed) keepalive_.arm(now + kKeepaliveTimeout);
}

void PeerTimers::authenticatedSent(int64_t) { keepalive_.disarm(); }

void PeerTimers::authenticatedReceived(int64_t) { newHandshake_.disarm(); }

void PeerTimers::authenticatedTraversal(int64_t now) {
  if (persistentInterval_ > 0) persistent_.arm(now + persistentInterval_);
}

void PeerTimers::handshakeInitiated(int64_t now, int64_t jitterNs) {
  retransmit_.arm(now + kRekeyTimeout + std::clamp<int64_t>(jitterNs, 0, kMaxJitter));
}

void PeerTimers::handshakeComplete(int64_t) {
  retransmit_.disarm();
  attempts_ = 0;
}

// Each new session pushes the wipe back to 540 s from now.
void PeerTimers::sessionDerived(int64_t now) { zeroKeys_.arm(now + 3 * kRejectAfterTime); }

void PeerTimers::stop() {
  retransmit_.disarm();
  keepalive_.disarm();
  newHandshake_.disarm();
  zeroKeys_.disarm();
  persistent_.disarm();
  attempts_ = 0;
}

unsigned PeerTimers::due(int64_t now) {
  unsigned out = 0;
  if (retransmit_.passed(now)) {
    retransmit_.disarm();
    // Only retries are counted, so giving up follows the first initiation plus 18 more.
    if (attempts_ >= kMaxHandshakeAttempts) {
      out |= kGiveUpHandshake;
      attempts_ = 0;
      // Keys that nobody can renew should not outlive the retry window by much.
      if (!zeroKeys_.armed) zeroKeys_.arm(now + 3 * kRejectAfterTime);
    } else {
      ++attempts_;
      out |= kRetransmitHandshake;
    }
  }
  if (keepalive_.passed(now)) {
    keepalive_.disarm();
    out |= kSendKeepalive;
  }
  if (newHandshake_.passed(now)) {
    newHandshake_.disarm();
    out |= kNewHandshake;
  }
  if (zeroKeys_.passed(now)) {
    zeroKeys_.disarm();
    out |= kZeroKeys;
  }
  if (persistent_.passed(now)) {
    persistent_.disarm();
    out |= kPersistentKeepalive;
  }
  return out;
}

int64_t PeerTimers::nextDeadline() const {
  int64_t best = 0;
  for (const Deadline* d : {&retransmit_, &keepalive_, &newHandshake_, &zeroKeys_, &persistent_})
    if (d->armed && (best == 0 || d->at < best)) best = d->at;
  return best;
}

}  // namespace wg
