#pragma once
// A configured peer: its keys, endpoint, handshake in progress, the three session slots,
// the timers and the packets waiting for a session.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cookie.h"
#include "crypto.h"
#include "endpoint.h"
#include "keypair.h"
#include "noise.h"
#include "pool.h"
#include "timers.h"

namespace wg {

constexpr size_t kMaxStagedPackets = 128;

struct Peer {
  crypto::Key publicKey{};
  crypto::Hash mac1Key{};    // for messages we send to it
  crypto::Hash cookieKey{};  // for cookie replies it sends us

  std::mutex mu;  // guards everything below; never held across a system call
  crypto::Key psk{};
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

  // Packets that arrived before a session existed; sent once one does.
  std::array<Buffer*, kMaxStagedPackets> staged{};
  size_t stagedCount = 0;

  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<bool> removed{false};
};

}  // namespace wg
