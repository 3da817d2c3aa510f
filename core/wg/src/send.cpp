// The send path: IP packets from the adapter to their peer's session, handshake initiations
// (with the junk and prefix of the obfuscation extension) and keepalives.
#include <cstring>
#include <vector>

#include "core.h"

namespace wg {
namespace {

// Room for one outgoing datagram; one per sending thread, made once.
std::vector<uint8_t>& scratch() {
  thread_local std::vector<uint8_t> buf(65536 + 256);
  return buf;
}

size_t paddedLength(size_t len, size_t mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  if (mtu >= len && padded > mtu) padded = mtu;  // never pad past the adapter's MTU
  return padded < len ? len : padded;
}

}  // namespace

bool Core::sendDatagram(const Endpoint& to, const uint8_t* data, size_t len) {
  std::shared_ptr<Bind> b;
  {
    std::lock_guard lk(bindMu_);
    b = bind_;
  }
  return b && b->send(to, data, len);
}

void Core::onTunPacket(uint8_t* packet, size_t len) {
  if (len < 1) return;
  int version = packet[0] >> 4;
  const uint8_t* dst;
  int family;
  if (version == 4 && len >= 20) {
    dst = packet + 16, family = 4;
  } else if (version == 6 && len >= 40) {
    dst = packet + 24, family = 6;
  } else {
    return;
  }
  std::shared_ptr<Peer> p;
  {
    std::shared_lock lk(cfgMu_);
    p = cfg_.allowedIps.lookup(family, dst);
  }
  if (p) sendData(p, packet, len, true);
}

void Core::sendData(const std::shared_ptr<Peer>& p, const uint8_t* data, size_t len, bool mayStage) {
  int64_t t = now();
  uint32_t h4;
  {
    std::shared_lock lk(cfgMu_);
    h4 = cfg_.obfuscation.h4;
  }
  std::shared_ptr<Keypair> kp;
  uint64_t counter = 0;
  Endpoint to;
  bool rekey = false;
  {
    std::lock_guard lk(p->mu);
    if (p->removed) return;
    kp = p->current;
    if (kp && t - kp->created < kRejectAfterTime) {
      counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
      if (counter >= kRejectAfterMessages) kp.reset();
    } else {
      kp.reset();
    }
    if (!kp || !p->endpoint.valid()) {
      if (mayStage && len) {
        Buffer* b = pool_.acquire();
        if (b && len <= pool_.bufferSize()) {
          if (p->stagedCount == kMaxStagedPackets) {  // the oldest packet makes room
            pool_.release(p->staged[0]);
            std::memmove(&p->staged[0], &p->staged[1], (kMaxStagedPackets - 1) * sizeof(Buffer*));
            --p->stagedCount;
          }
          std::memcpy(b->data, data, len);
          b->len = len;
          p->staged[p->stagedCount++] = b;
        } else {
          pool_.release(b);
        }
      }
      kp.reset();
    } else {
      to = p->endpoint;
      rekey = counter >= kRekeyAfterMessages || (kp->initiator && t - kp->created >= kRekeyAfterTime);
    }
  }
  if (!kp) {
    sendInitiation(p, false);
    return;
  }

  auto& out = scratch();
  size_t padded = paddedLength(len, size_t(adapter_.mtu()));
  size_t total = kTransportHeaderSize + padded + crypto::kTagSize;
  if (total > out.size()) return;
  writeLE32(out.data(), h4);
  writeLE32(out.data() + 4, kp->remoteIndex);
  writeLE64(out.data() + 8, counter);
  uint8_t* body = out.data() + kTransportHeaderSize;
  if (len) std::memcpy(body, data, len);
  std::memset(body + len, 0, padded - len);
  if (!crypto::seal(kp->send, counter, body, padded, {}, body)) return;
  if (!sendDatagram(to, out.data(), total)) return;
  p->txBytes.fetch_add(total, std::memory_order_relaxed);
  {
    std::lock_guard lk(p->mu);
    p->timers.authenticatedSent(t);
    p->timers.authenticatedTraversal(t);
    if (len) p->timers.dataSent(t);
  }
  if (rekey) sendInitiation(p, false);
}

void Core::flushStaged(const std::shared_ptr<Peer>& p) {
  std::array<Buffer*, kMaxStagedPackets> batch;
  size_t n;
  {
    std::lock_guard lk(p->mu);
    n = p->stagedCount;
    std::copy_n(p->staged.begin(), n, batch.begin());
    p->stagedCount = 0;
  }
  for (size_t i = 0; i < n; ++i) {
    sendData(p, batch[i]->data, batch[i]->len, false);
    pool_.release(batch[i]);
  }
}

void Core::sendInitiation(const std::shared_ptr<Peer>& p, bool retry) {
  int64_t t = now();
  Identity id;
  Obfuscation o;
  {
    std::shared_lock lk(cfgMu_);
    id = cfg_.identity;
    o = cfg_.obfuscation;
  }
  if (!id.set) return;
  auto& out = scratch();
  uint8_t* msg = out.data() + o.s1;
  Endpoint to;
  {
    std::lock_guard lk(p->mu);
    if (p->removed || !p->endpoint.valid()) return;
    if (!retry && t - p->lastInitiationSent < kRekeyTimeout) return;
    p->lastInitiationSent = t;
    clearHandshake(*p);
    uint32_t idx = registerIndex(p, nullptr);
    int64_t wall = clock_->wallNs();
    uint8_t ts[kTimestampSize];
    tai64n(wall / kSecond, wall % kSecond, ts);
    if (!createInitiation(p->handshake, id, p->publicKey, o.h1, idx, ts, msg)) {
      unregisterIndex(idx);
      p->handshake.clear();
      return;
    }
    p->cookies.stamp(msg, kInitiationSize, t);
    p->timers.handshakeInitiated(t, int64_t(crypto::randomU32() % uint32_t(kMaxJitter)));
    p->timers.authenticatedSent(t);
    p->timers.authenticatedTraversal(t);
    to = p->endpoint;
  }
  crypto::randomBytes(out.data(), o.s1);
  // The junk goes out before the initiation and uses the scratch space past it.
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
