// The receive path: every datagram is classified (obfuscation.h) and goes to its handler;
// anything that is not an authentic message of ours is dropped without an answer.
#include <cstring>

#include "core.h"

namespace wg {
namespace {
// At most one initiation per peer in this interval is worked on (a replayed-flood guard).
constexpr int64_t kInitiationFloodNs = kSecond / 50;
}  // namespace

void Core::onDatagram(uint8_t* data, size_t len, const Endpoint& from) {
  Obfuscation o;
  {
    std::shared_lock lk(cfgMu_);
    if (!cfg_.identity.set) return;
    o = cfg_.obfuscation;
  }
  Classified c = classify(o, data, len);
  switch (c.kind) {
    case MessageKind::Initiation: receiveInitiation(data + c.offset, from, len); break;
    case MessageKind::Response: receiveResponse(data + c.offset, from, len); break;
    case MessageKind::CookieReply: receiveCookieReply(data); break;
    case MessageKind::Transport: receiveTransport(data, len, from); break;
    case MessageKind::Unknown: break;
  }
}

bool Core::underLoad() {
  int64_t t = now();
  std::lock_guard lk(loadMu_);
  if (t - loadWindowStart_ >= kSecond) {
    loadWindowStart_ = t;
    loadCount_ = 0;
  }
  if (++loadCount_ > opt_.handshakeLoadPerSecond) underLoadUntil_ = t + kSecond;
  return t < underLoadUntil_;
}

void Core::receiveInitiation(uint8_t* msg, const Endpoint& from, size_t wireLen) {
  if (!checker_.checkMac1(msg, kInitiationSize)) return;
  int64_t t = now();
  uint32_t h2, h3, s2;
  Identity id;
  {
    std::shared_lock lk(cfgMu_);
    id = cfg_.identity;
    h2 = cfg_.obfuscation.h2;
    h3 = cfg_.obfuscation.h3;
    s2 = cfg_.obfuscation.s2;
  }
  if (underLoad() && !checker_.checkMac2(msg, kInitiationSize, from, t)) {
    uint8_t reply[kCookieReplySize];
    checker_.makeReply(msg, kInitiationSize, from, h3, t, reply);
    sendDatagram(from, reply, sizeof reply);
    return;
  }
  ConsumedInitiation ci;
  if (!consumeInitiation(id, msg, ci)) return;
  std::shared_ptr<Peer> p;
  {
    std::shared_lock lk(cfgMu_);
    auto it = cfg_.peers.find(ci.remoteStatic);
    if (it != cfg_.peers.end()) p = it->second;
  }
  if (!p) return;

  uint8_t buf[Obfuscation::kMaxResponsePrefix + kResponseSize];
  uint8_t* resp = buf + s2;
  {
    std::lock_guard lk(p->mu);
    if (p->removed) return;
    // A timestamp no newer than the last one is a replay of an old initiation.
    if (std::memcmp(ci.timestamp, p->lastTimestamp, kTimestampSize) <= 0) return;
    if (t - p->lastInitiationConsumed < kInitiationFloodNs) return;
    std::memcpy(p->lastTimestamp, ci.timestamp, kTimestampSize);
    p->lastInitiationConsumed = t;

    clearHandshake(*p);
    p->handshake = ci.hs;
    auto kp = std::make_shared<Keypair>();
    uint32_t idx = registerIndex(p, nullptr);
    if (!createResponse(p->handshake, p->publicKey, p->psk, h2, idx, resp)) {
      unregisterIndex(idx);
      p->handshake.clear();
      return;
    }
    p->cookies.stamp(resp, kResponseSize, t);
    deriveTransportKeys(p->handshake, false, kp->send, kp->receive);
    kp->localIndex = idx;
    kp->remoteIndex = p->handshake.remoteIndex;
    kp->initiator = false;
    kp->created = t;
    p->handshake.clear();
    // The responder may not send on a session until the initiator has used it once.
    dropKeypair(p->next);
    p->next = kp;
    setIndexKeypair(idx, p, kp);
    p->endpoint = from;
    p->lastHandshakeWallNs = clock_->wallNs();
    p->timers.authenticatedReceived(t);
    p->timers.authenticatedSent(t);
    p->timers.authenticatedTraversal(t);
    p->timers.sessionDerived(t);
  }
  p->rxBytes.fetch_add(wireLen, std::memory_order_relaxed);
  crypto::randomBytes(buf, s2);
  if (sendDatagram(from, buf, s2 + kResponseSize))
    p->txBytes.fetch_add(s2 + kResponseSize, std::memory_order_relaxed);
}

void Core::receiveResponse(uint8_t* msg, const Endpoint& from, size_t wireLen) {
  if (!checker_.checkMac1(msg, kResponseSize)) return;
  int64_t t = now();
  uint32_t h3;
  Identity id;
  {
    std::shared_lock lk(cfgMu_);
    id = cfg_.identity;
    h3 = cfg_.obfuscation.h3;
  }
  if (underLoad() && !checker_.checkMac2(msg, kResponseSize, from, t)) {
    uint8_t reply[kCookieReplySize];
    checker_.makeReply(msg, kResponseSize, from, h3, t, reply);
    sendDatagram(from, reply, sizeof reply);
    return;
  }
  uint32_t receiver = readLE32(msg + 8);
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(idxMu_);
    auto it = index_.find(receiver);
    if (it == index_.end() || it->second.keypair) return;
    p = it->second.peer;
  }
  {
    std::lock_guard lk(p->mu);
    if (p->removed || p->handshake.state != HandshakeState::InitiationCreated ||
        p->handshake.localIndex != receiver)
      return;
    Handshake hs = p->handshake;
    if (!consumeResponse(hs, id, p->psk, msg)) return;
    p->handshake = hs;
    auto kp = std::make_shared<Keypair>();
    deriveTransportKeys(p->handshake, true, kp->send, kp->receive);
    kp->localIndex = receiver;
    kp->remoteIndex = p->handshake.remoteIndex;
    kp->initiator = true;
    kp->created = t;
    p->handshake.clear();
    dropKeypair(p->next);
    dropKeypair(p->previous);
    p->previous = std::move(p->current);
    p->current = kp;
    setIndexKeypair(receiver, p, kp);
    p->endpoint = from;
    p->lastHandshakeWallNs = clock_->wallNs();
    p->timers.handshakeComplete(t);
    p->timers.sessionDerived(t);
    p->timers.authenticatedReceived(t);
    p->timers.authenticatedTraversal(t);
  }
  p->rxBytes.fetch_add(wireLen, std::memory_order_relaxed);
  bool staged;
  {
    std::lock_guard lk(p->mu);
    staged = p->stagedCount > 0;
  }
  // The initiator confirms the session by using it; with nothing queued, a keepalive does.
  if (staged)
    flushStaged(p);
  else
    sendData(p, nullptr, 0, false);
  if (log_.debug) log_.debug("handshake completed with " + from.toString());
}

void Core::receiveCookieReply(const uint8_t* msg) {
  uint32_t receiver = readLE32(msg + 4);
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(idxMu_);
    auto it = index_.find(receiver);
    if (it == index_.end()) return;
    p = it->second.peer;
  }
  int64_t t = now();
  std::lock_guard lk(p->mu);
  p->cookies.consumeReply(msg, t);
}

void Core::receiveTransport(uint8_t* msg, size_t len, const Endpoint& from) {
  uint32_t receiver = readLE32(msg + 4);
  uint64_t counter = readLE64(msg + 8);
  std::shared_ptr<Peer> p;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(idxMu_);
    auto it = index_.find(receiver);
    if (it == index_.end() || !it->second.keypair) return;
    p = it->second.peer;
    kp = it->second.keypair;
  }
  int64_t t = now();
  if (t - kp->created >= kRejectAfterTime) return;
  {
    std::lock_guard lk(kp->replayMu);
    if (!kp->replay.check(counter)) return;
  }
  uint8_t* body = msg + kTransportHeaderSize;
  size_t sealed = len - kTransportHeaderSize;
  if (!crypto::open(kp->receive, counter, body, sealed, {}, body)) return;
  {
    std::lock_guard lk(kp->replayMu);
    if (!kp->replay.accept(counter)) return;
  }
  size_t plain = sealed - crypto::kTagSize;

  bool confirmed = false, rekey = false;
  {
    std::lock_guard lk(p->mu);
    if (p->removed) return;
    if (kp == p->next) {
      dropKeypair(p->previous);
      p->previous = std::move(p->current);
      p->current = std::move(p->next);
      confirmed = true;
    }
    p->endpoint = from;  // roaming: the latest authentic packet names the endpoint
    p->timers.authenticatedReceived(t);
    p->timers.authenticatedTraversal(t);
    if (plain) p->timers.dataReceived(t);
    const auto& cur = p->current;
    rekey = cur && cur->initiator && t - cur->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
  }
  p->rxBytes.fetch_add(len, std::memory_order_relaxed);
  if (confirmed) flushStaged(p);
  if (rekey) sendInitiation(p, false);
  if (plain == 0) return;  // keepalive

  // The inner packet must come from an address this peer is allowed to use.
  int version = body[0] >> 4;
  size_t ipLen;
  const uint8_t* src;
  int family;
  if (version == 4 && plain >= 20) {
    ipLen = size_t(body[2]) << 8 | body[3];
    src = body + 12, family = 4;
  } else if (version == 6 && plain >= 40) {
    ipLen = 40 + (size_t(body[4]) << 8 | body[5]);
    src = body + 8, family = 6;
  } else {
    return;
  }
  if (ipLen > plain || ipLen < (family == 4 ? 20u : 40u)) return;
  {
    std::shared_lock lk(cfgMu_);
    if (cfg_.allowedIps.lookup(family, src) != p) return;
  }
  adapter_.write(body, ipLen);
}

}  // namespace wg
