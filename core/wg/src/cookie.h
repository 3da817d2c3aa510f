#pragma once
// MAC1 and MAC2 on handshake messages and the cookie exchange that lets a responder under
// load demand proof of a reachable source address before it spends a Diffie-Hellman on it.
#include <cstdint>
#include <mutex>

#include "crypto.h"
#include "endpoint.h"

namespace wg {

constexpr int64_t kCookieRefreshNs = 120'000'000'000LL;  // secrets and cookies live two minutes

// Responder side: checks MACs of arriving messages and makes cookie replies.
class CookieChecker {
 public:
  void setIdentity(const crypto::Hash& mac1Key, const crypto::Hash& cookieKey);
  // msg is the message without random prefix; the MACs are its last 32 bytes.
  bool checkMac1(const uint8_t* msg, size_t len) const;
  bool checkMac2(const uint8_t* msg, size_t len, const Endpoint& from, int64_t nowNs);
  // Builds the 64-byte reply to msg (whose sender index is at offset 4).
  void makeReply(const uint8_t* msg, size_t len, const Endpoint& from, uint32_t type, int64_t nowNs,
                 uint8_t reply[64]);

 private:
  crypto::Mac cookieFor(const Endpoint& from, int64_t nowNs);
  mutable std::mutex mu_;
  crypto::Hash mac1Key_{};
  crypto::Key cookieKey_{};
  crypto::Key secret_{};
  int64_t secretSince_ = 0;
  bool secretSet_ = false;
};

// Initiator side, one per peer: stamps our messages and keeps the cookie the peer gave us.
class CookieGenerator {
 public:
  void setRemote(const crypto::Hash& mac1Key, const crypto::Hash& cookieKey);
  // Fills mac1, and mac2 when a fresh cookie is held, over the last 32 bytes of msg.
  void stamp(uint8_t* msg, size_t len, int64_t nowNs);
  // Accepts a cookie reply to the last message we stamped.
  bool consumeReply(const uint8_t reply[64], int64_t nowNs);

 private:
  crypto::Hash mac1Key_{};
  crypto::Key cookieKey_{};
  crypto::Mac lastMac1_{};
  bool lastMac1Valid_ = false;
  crypto::Mac cookie_{};
  int64_t cookieAt_ = 0;
  bool haveCookie_ = false;
};

}  // namespace wg
