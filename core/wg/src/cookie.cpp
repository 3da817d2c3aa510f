/*
 * Computes and checks the two MACs that end a handshake message, and carries cookies between the
 * two sides. The checker derives a cookie from its secret and the sender's address, so it stores
 * nothing per sender; makeReply() seals that cookie and consumeReply() opens it for later stamp()
 * calls. The checker locks its shared keys, while the generator has no lock and relies on its
 * caller.
 */
#include "cookie.h"

#include <cstring>

#include "noise.h"

namespace wg {
namespace {
crypto::Key keyOf(const crypto::Hash& h) {
  crypto::Key k;
  std::memcpy(k.data(), h.data(), k.size());
  return k;
}
}  // namespace

void CookieChecker::setIdentity(const crypto::Hash& mac1Key, const crypto::Hash& cookieKey) {
  std::lock_guard lk(mu_);
  mac1Key_ = mac1Key;
  cookieKey_ = keyOf(cookieKey);
}

bool CookieChecker::checkMac1(const uint8_t* msg, size_t len) const {
  crypto::Hash key;
  {
    std::lock_guard lk(mu_);
    key = mac1Key_;
  }
  // LEN must be at least 32. In a 148-byte message this covers bytes 0 to 115, and MAC2 covers 0
  // to 131, MAC1 included.
  crypto::Mac m = crypto::mac(key, {msg, len - 32});
  return crypto::equal(m.data(), msg + len - 32, 16);
}

crypto::Mac CookieChecker::cookieFor(const Endpoint& from, int64_t nowNs) {
  // caller holds mu_
  if (!secretSet_ || nowNs - secretSince_ >= kCookieRefreshNs) {
    crypto::randomBytes(secret_.data(), secret_.size());
    secretSince_ = nowNs;
    secretSet_ = true;
  }
  // Room for a 16-byte IPv6 address and the port, high byte first.
  uint8_t source[18];
  size_t n = from.addrLen();
  std::memcpy(source, from.addr, n);
  source[n] = uint8_t(from.port >> 8);
  source[n + 1] = uint8_t(from.port);
  return crypto::mac(secret_, {source, n + 2});
}

bool CookieChecker::checkMac2(const uint8_t* msg, size_t len, const Endpoint& from, int64_t nowNs) {
  crypto::Mac cookie;
  {
    std::lock_guard lk(mu_);
    cookie = cookieFor(from, nowNs);
  }
  crypto::Mac m = crypto::mac(cookie, {msg, len - 16});
  return crypto::equal(m.data(), msg + len - 16, 16);
}

void CookieChecker::makeReply(const uint8_t* msg, size_t len, const Endpoint& from, uint32_t type,
                              int64_t nowNs, uint8_t reply[64]) {
  crypto::Mac cookie;
  crypto::Key key;
  {
    std::lock_guard lk(mu_);
    cookie = cookieFor(from, nowNs);
    key = cookieKey_;
  }
  writeLE32(reply, type);
  std::memcpy(reply + 4, msg + 4, 4);  // the receiver is the message's sender
  crypto::randomBytes(reply + 8, crypto::kXNonceSize);
  // Binding the reply to the message's MAC1 lets the sender open it only against the message it
  // stamped. The layout is 4 + 4 + 24 + 32 = 64 bytes.
  crypto::xseal(key, reply + 8, cookie.data(), cookie.size(), {msg + len - 32, 16}, reply + 32);
}

void CookieGenerator::setRemote(const crypto::Hash& mac1Key, const crypto::Hash& cookieKey) {
  mac1Key_ = mac1Key;
  cookieKey_ = keyOf(cookieKey);
  haveCookie_ = false;
  lastMac1Valid_ = false;
}

void CookieGenerator::stamp(uint8_t* msg, size_t len, int64_t nowNs) {
  crypto::Mac m1 = crypto::mac(mac1Key_, {msg, len - 32});
  // MAC1 has to be in place first, because MAC2 is computed over it.
  std::memcpy(msg + len - 32, m1.data(), 16);
  lastMac1_ = m1;
  lastMac1Valid_ = true;
  if (haveCookie_ && nowNs - cookieAt_ < kCookieRefreshNs) {
    crypto::Mac m2 = crypto::mac(cookie_, {msg, len - 16});
    std::memcpy(msg + len - 16, m2.data(), 16);
  } else {
    std::memset(msg + len - 16, 0, 16);
  }
}

bool CookieGenerator::consumeReply(const uint8_t reply[64], int64_t nowNs) {
  if (!lastMac1Valid_) return false;
  crypto::Mac cookie;
  // A reply that fails to open leaves the state as it was, so a genuine one can still follow.
  if (!crypto::xopen(cookieKey_, reply + 8, reply + 32, 32, lastMac1_, cookie.data())) return false;
  cookie_ = cookie;
  cookieAt_ = nowNs;
  haveCookie_ = true;
  // Each stamped message is good for one accepted reply.
  lastMac1Valid_ = false;
  return true;
}

}  // namespace wg
