#pragma once
// A configured peer: its keys, endpoint, handshake in progress, the three session slots,
// the timers and the packets waiting for a session.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "cookie.h"
#include "crypto.h"
#include "endpoint.h"
#include "keypair.h"
#include "noise.h"
#include "pipeline.h"
#include "timers.h"

namespace wg {

constexpr size_t kMaxStagedPackets = 128;

// Packets that arrived before a session existed, sent once one does. Full, it keeps the newest.
// Each slot keeps its memory once used, so a peer that never answers costs no allocation
// per packet.
class StagedPackets {
 public:
  void push(const uint8_t* p, size_t len) {
    if (count_ == kMaxStagedPackets) {
      first_ = (first_ + 1) % kMaxStagedPackets;
      --count_;
    }
    slots_[(first_ + count_++) % kMaxStagedPackets].assign(p, p + len);
  }
  size_t size() const { return count_; }
  const std::vector<uint8_t>& front() const { return slots_[first_]; }
  void pop() {
    first_ = (first_ + 1) % kMaxStagedPackets;
    --count_;
  }
  void clear() { first_ = count_ = 0; }

 private:
  std::array<std::vector<uint8_t>, kMaxStagedPackets> slots_;
  size_t first_ = 0, count_ = 0;
};

struct Peer {
  crypto::Key publicKey{};
  crypto::Hash mac1Key{};    // for messages we send to it
  crypto::Hash cookieKey{};  // for cookie replies it sends us

  std::mutex mu;  // guards everything below; never held across a system call or a Diffie-Hellman
  crypto::Key psk{};
  crypto::Key staticSecret{};  // with our current private key; see noise.h
  bool staticSecretValid = false;
  Endpoint endpoint;
  uint16_t persistentKeepalive = 0;
  Handshake handshake;
  CookieGenerator cookies;
  std::shared_ptr<Keypair> previous, current, next;
  uint8_t lastTimestamp[kTimestampSize]{};
  int64_t lastInitiationConsumed = INT64_MIN / 2;
  int64_t lastInitiationSent = INT64_MIN / 2;
  int64_t lastHandshakeWallNs = 0;
  PeerTimers timers;

  StagedPackets staged;
  // The order each direction's batches must keep (pipeline.h). Outbound batches are queued
  // under mu, in the order of their counters.
  PeerQueue outbound, inbound;

  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<bool> removed{false};
  // An initiation is waiting for the handshake thread (asked for once however often asked).
  std::atomic<bool> initiationWanted{false}, initiationRetry{false};

  ~Peer() {
    crypto::wipe(psk.data(), psk.size());
    crypto::wipe(staticSecret.data(), staticSecret.size());
  }
};

}  // namespace wg
