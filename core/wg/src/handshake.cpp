// Handshakes on a thread of their own, behind a bounded queue, so no Diffie-Hellman ever runs
// on a thread that moves data or under a peer's lock. The readers queue the handshake messages
// they find (or drop them when the queue is full); the data path and the timers ask for
// initiations. A queue filling up is what "under load" means: from then on only messages with
// a valid MAC2 get work, and at most a few a second from each source address.
#include <cstring>

#include "core.h"

namespace wg {
namespace {

// At most one initiation per peer in this interval is worked on (a replayed-flood guard).
constexpr int64_t kInitiationFloodNs = kSecond / 50;

// Room for one handshake datagram with its prefix and a junk datagram; one per thread.
std::vector<uint8_t>& scratch() {
  thread_local std::vector<uint8_t> buf(4096);
  return buf;
}

}  // namespace

void Core::queueHandshake(MessageKind kind, const uint8_t* msg, size_t len, size_t wireLen, const Endpoint& from) {
  {
    std::lock_guard lk(hsMu_);
    if (hsSize_ == kHandshakeQueue) {
      ++stats_.handshakesDropped;
      return;
    }
    void* slot = hsRing_.get() + (hsHead_ + hsSize_++) % kHandshakeQueue * sizeof(HandshakeMessage);
    HandshakeMessage& m = *new (slot) HandshakeMessage;
    m.kind = kind;
    m.wireLen = uint16_t(wireLen);
    m.from = from;
    std::memcpy(m.bytes, msg, len);
  }
  wakeHandshakes();
}

void Core::requestInitiation(const std::shared_ptr<Peer>& p, bool retry) {
  if (retry) p->initiationRetry.store(true);
  if (p->initiationWanted.exchange(true)) return;  // already waiting for the handshake thread
  {
    std::lock_guard lk(hsMu_);
    hsWanted_.push_back(p);
  }
  wakeHandshakes();
}

void Core::wakeHandshakes() {
  switch (opt_.handshakes) {
    case HandshakeMode::Thread: hsCv_.notify_one(); break;
    case HandshakeMode::Inline: runHandshakes(); break;
    case HandshakeMode::Manual: break;
  }
}

void Core::runHandshakes() {
  // Inline, a handshake's own sends can ask for more: the loop below picks that up.
  if (hsRunning_.exchange(true)) return;
  for (;;) {
    std::shared_ptr<Peer> wanted;
    HandshakeMessage m;
    bool underLoad = false;
    {
      std::lock_guard lk(hsMu_);
      if (!hsWanted_.empty()) {
        wanted = std::move(hsWanted_.back());
        hsWanted_.pop_back();
      } else if (hsSize_) {
        m = *hsSlot(hsHead_);
        hsHead_ = (hsHead_ + 1) % kHandshakeQueue;
        --hsSize_;
        underLoad = opt_.alwaysUnderLoad || hsSize_ >= kUnderLoad;
      } else {
        break;
      }
    }
    try {
      if (wanted) {
        wanted->initiationWanted.store(false);
        sendInitiation(wanted, wanted->initiationRetry.exchange(false));
      } else if (m.kind == MessageKind::Initiation) {
        handleInitiation(m, underLoad);
      } else if (m.kind == MessageKind::Response) {
        handleResponse(m, underLoad);
      } else {
        handleCookieReply(m);
      }
    } catch (const std::exception& e) {
      if (log_.error) log_.error(std::string("handshake: ") + e.what());
    }
  }
  hsRunning_.store(false);
}

void Core::handshakeLoop() {
  std::unique_lock lk(hsMu_);
  while (!hsStop_) {
    if (hsWanted_.empty() && hsSize_ == 0) {
      hsCv_.wait(lk);
      continue;
    }
    lk.unlock();
    runHandshakes();
    lk.lock();
  }
}

// Under load a message must prove its source receives our cookies, and that source must still
// have credit; false when the message gets no further work (a cookie reply may go out).
bool Core::admitUnderLoad(const HandshakeMessage& m, size_t len, uint32_t cookieType, int64_t t) {
  if (!checker_.checkMac2(m.bytes, len, m.from, t)) {
    uint8_t reply[kCookieReplySize];
    checker_.makeReply(m.bytes, len, m.from, cookieType, t, reply);
    sendDatagram(m.from, reply, sizeof reply);
    ++stats_.cookieReplies;
    return false;
  }
  if (!limiter_.allow(m.from, t)) {
    ++stats_.handshakesLimited;
    return false;
  }
  return true;
}

void Core::handleInitiation(const HandshakeMessage& m, bool underLoad) {
  if (!checker_.checkMac1(m.bytes, kInitiationSize)) return;
  int64_t t = now();
  std::shared_ptr<const Identity> id;
  uint32_t h2, h3, s2;
  {
    std::shared_lock lk(cfgMu_);
    id = cfg_.identity;
    h2 = cfg_.obfuscation.h2;
    h3 = cfg_.obfuscation.h3;
    s2 = cfg_.obfuscation.s2;
  }
  if (!id || (underLoad && !admitUnderLoad(m, kInitiationSize, h3, t))) return;
  ++stats_.handshakesWorked;

  std::shared_ptr<Peer> p;
  auto secretOf = [&](const crypto::Key& remote, crypto::Key& ss) {
    {
      std::shared_lock lk(cfgMu_);
      auto it = cfg_.peers.find(remote);
      if (it != cfg_.peers.end()) p = it->second;
    }
    if (!p) return false;
    std::lock_guard lk(p->mu);
    ss = p->staticSecret;
    return p->staticSecretValid;
  };
  ConsumedInitiation ci;
  if (!consumeInitiation(*id, m.bytes, secretOf, ci)) return;

  crypto::Key psk;
  crypto::Scrub scrub(psk);
  {
    std::lock_guard lk(p->mu);
    if (p->removed) return;
    // A timestamp no newer than the last one is a replay of an old initiation.
    if (std::memcmp(ci.timestamp, p->lastTimestamp, kTimestampSize) <= 0) return;
    if (t - p->lastInitiationConsumed < kInitiationFloodNs) return;
    std::memcpy(p->lastTimestamp, ci.timestamp, kTimestampSize);
    p->lastInitiationConsumed = t;
    psk = p->psk;
  }

  // The response and its keys are made with no lock held.
  uint8_t buf[Obfuscation::kMaxResponsePrefix + kResponseSize];
  uint8_t* resp = buf + s2;
  uint32_t idx = registerIndex(p, nullptr);
  Handshake& hs = ci.hs;
  if (!createResponse(hs, p->publicKey, psk, h2, idx, resp)) {
    unregisterIndex(idx);
    return;
  }
  auto kp = std::make_shared<Keypair>();
  deriveTransportKeys(hs, false, kp->send, kp->receive);
  kp->localIndex = idx;
  kp->remoteIndex = hs.remoteIndex;
  kp->initiator = false;
  kp->created = t;
  {
    std::lock_guard lk(p->mu);
    if (p->removed) {
      unregisterIndex(idx);
      return;
    }
    p->cookies.stamp(resp, kResponseSize, t);
    clearHandshake(*p);  // an initiation of ours in flight is superseded by this session
    // The responder may not send on a session until the initiator has used it once; the
    // handshake counts as complete only then.
    dropKeypair(p->next);
    p->next = kp;
    setIndexKeypair(idx, p, kp);
    p->endpoint = m.from;
    p->timers.authenticatedReceived(t);
    p->timers.authenticatedSent(t);
    p->timers.authenticatedTraversal(t);
    p->timers.sessionDerived(t);
  }
  p->rxBytes.fetch_add(m.wireLen, std::memory_order_relaxed);
  crypto::randomBytes(buf, s2);
  if (sendDatagram(m.from, buf, s2 + kResponseSize))
    p->txBytes.fetch_add(s2 + kResponseSize, std::memory_order_relaxed);
}

void Core::handleResponse(const HandshakeMessage& m, bool underLoad) {
  if (!checker_.checkMac1(m.bytes, kResponseSize)) return;
  int64_t t = now();
  std::shared_ptr<const Identity> id;
  uint32_t h3;
  {
    std::shared_lock lk(cfgMu_);
    id = cfg_.identity;
    h3 = cfg_.obfuscation.h3;
  }
  if (!id || (underLoad && !admitUnderLoad(m, kResponseSize, h3, t))) return;
  uint32_t receiver = readLE32(m.bytes + 8);
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(idxMu_);
    auto it = index_.find(receiver);
    if (it == index_.end() || it->second.keypair) return;
    p = it->second.peer;
  }
  Handshake hs;
  crypto::Key psk;
  crypto::Scrub scrub(psk);
  {
    std::lock_guard lk(p->mu);
    if (p->removed || p->handshake.state != HandshakeState::InitiationCreated || p->handshake.localIndex != receiver)
      return;
    hs = p->handshake;
    psk = p->psk;
  }
  ++stats_.handshakesWorked;
  if (!consumeResponse(hs, *id, psk, m.bytes)) return;
  auto kp = std::make_shared<Keypair>();
  deriveTransportKeys(hs, true, kp->send, kp->receive);
  kp->localIndex = receiver;
  kp->remoteIndex = hs.remoteIndex;
  kp->initiator = true;
  kp->created = t;
  bool staged;
  {
    std::lock_guard lk(p->mu);
    // Another initiation may have replaced the one this answers while we computed.
    if (p->removed || p->handshake.state != HandshakeState::InitiationCreated || p->handshake.localIndex != receiver)
      return;
    p->handshake.clear();  // its index now names the session
    dropKeypair(p->next);
    dropKeypair(p->previous);
    p->previous = std::move(p->current);
    p->current = kp;
    setIndexKeypair(receiver, p, kp);
    p->endpoint = m.from;
    p->lastHandshakeWallNs = clock_->wallNs();
    p->timers.handshakeComplete(t);
    p->timers.sessionDerived(t);
    p->timers.authenticatedReceived(t);
    p->timers.authenticatedTraversal(t);
    staged = p->staged.size() > 0;
  }
  p->rxBytes.fetch_add(m.wireLen, std::memory_order_relaxed);
  // The initiator confirms the session by using it; with nothing queued, a keepalive does.
  if (staged)
    flushStaged(p);
  else
    sendKeepalive(p);
  if (log_.debug) log_.debug("handshake completed with " + m.from.toString());
}

void Core::handleCookieReply(const HandshakeMessage& m) {
  uint32_t receiver = readLE32(m.bytes + 4);
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(idxMu_);
    auto it = index_.find(receiver);
    if (it == index_.end()) return;
    p = it->second.peer;
  }
  int64_t t = now();
  std::lock_guard lk(p->mu);
  p->cookies.consumeReply(m.bytes, t);
}

void Core::sendInitiation(const std::shared_ptr<Peer>& p, bool retry) {
  int64_t t = now();
  std::shared_ptr<const Identity> id;
  Obfuscation o;
  {
    std::shared_lock lk(cfgMu_);
    id = cfg_.identity;
    o = cfg_.obfuscation;
  }
  if (!id) return;
  crypto::Key ss;
  crypto::Scrub scrub(ss);
  Endpoint to;
  {
    std::lock_guard lk(p->mu);
    if (p->removed || !p->endpoint.valid() || !p->staticSecretValid) return;
    if (!retry && t - p->lastInitiationSent < kRekeyTimeout) return;
    p->lastInitiationSent = t;
    ss = p->staticSecret;
    to = p->endpoint;
  }
  auto& out = scratch();
  uint8_t* msg = out.data() + o.s1;
  uint32_t idx = registerIndex(p, nullptr);
  int64_t wall = clock_->wallNs();
  uint8_t ts[kTimestampSize];
  tai64n(wall / kSecond, wall % kSecond, ts);
  Handshake hs;
  if (!createInitiation(hs, *id, p->publicKey, ss, o.h1, idx, ts, msg)) {
    unregisterIndex(idx);
    return;
  }
  int64_t jitter = int64_t(crypto::randomU32() % uint32_t(kMaxJitter));
  {
    std::lock_guard lk(p->mu);
    if (p->removed) {
      unregisterIndex(idx);
      return;
    }
    clearHandshake(*p);
    p->handshake = hs;
    p->cookies.stamp(msg, kInitiationSize, t);
    p->timers.handshakeInitiated(t, jitter);
    p->timers.authenticatedSent(t);
    p->timers.authenticatedTraversal(t);
  }
  crypto::randomBytes(out.data(), o.s1);
  // The junk goes out before the initiation and uses the scratch space past it. Each is sent
  // on its own: a run sent together may travel as one and be cut only where it is received.
  uint8_t* junk = out.data() + o.s1 + kInitiationSize;
  for (uint32_t i = 0; i < o.jc; ++i) {
    size_t n = junkLength(o);
    crypto::randomBytes(junk, n);
    sendDatagram(to, junk, n);
  }
  size_t total = o.s1 + kInitiationSize;
  if (sendDatagram(to, out.data(), total)) {
    p->txBytes.fetch_add(total, std::memory_order_relaxed);
    if (log_.debug) log_.debug("handshake initiation sent to " + to.toString());
  } else if (log_.error) {
    // At most once per retry period: worth showing, since no session can start this way.
    log_.error("handshake initiation to " + to.toString() + " could not be sent");
  }
}

}  // namespace wg
