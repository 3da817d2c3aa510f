// The receive path: every datagram is classified (obfuscation.h); transport messages go in
// batches per session to be opened and written to the adapter, handshake messages to the
// handshake thread's queue, and anything else is dropped without an answer.
#include <cstring>
#include <utility>

#include "core.h"

namespace wg {

void Core::onDatagram(const uint8_t* data, size_t len, const Endpoint& from) {
  Batch* b = rxPool_.tryAcquire();
  if (!b) return;
  if (!b->append(data, len, 0, 0)) {
    rxPool_.release(b);
    return;
  }
  b->packets[0].from = from;
  onDatagrams(b);
}

void Core::onDatagrams(Batch* b) {
  Obfuscation o;
  {
    std::shared_lock lk(cfgMu_);
    if (!cfg_.identity) {
      rxPool_.release(b);
      return;
    }
    o = cfg_.obfuscation;
  }
  // Transport messages are grouped by session: the batch becomes the job of the first session
  // it names, and messages for another (a session being replaced) move to a batch of their own.
  struct Run {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
    Batch* batch = nullptr;
  };
  Run runs[4];
  size_t nruns = 0;
  uint32_t lastIndex = 0;
  Run* last = nullptr;
  int64_t t = now();
  for (size_t i = 0; i < b->count; ++i) {
    Batch::Packet& pk = b->packets[i];
    uint8_t* data = b->at(pk);
    Classified c = classify(o, data, pk.len);
    if (c.kind != MessageKind::Transport) {
      pk.live = false;
      size_t proper = c.kind == MessageKind::Initiation ? kInitiationSize
                      : c.kind == MessageKind::Response ? kResponseSize
                                                         : kCookieReplySize;
      if (c.kind != MessageKind::Unknown) queueHandshake(c.kind, data + c.offset, proper, pk.len, pk.from);
      continue;
    }
    uint32_t receiver = readLE32(data + 4);
    if (!last || receiver != lastIndex) {
      lastIndex = receiver;
      last = nullptr;
      std::shared_ptr<Peer> p;
      std::shared_ptr<Keypair> kp;
      {
        std::lock_guard lk(idxMu_);
        auto it = index_.find(receiver);
        if (it != index_.end() && it->second.keypair) p = it->second.peer, kp = it->second.keypair;
      }
      if (kp && t - kp->created < kRejectAfterTime) {
        for (size_t r = 0; r < nruns; ++r)
          if (runs[r].keypair == kp) last = &runs[r];
        if (!last && nruns < std::size(runs)) {
          last = &runs[nruns++];
          last->peer = std::move(p);
          last->keypair = std::move(kp);
          last->batch = nruns == 1 ? b : rxPool_.tryAcquire();
        }
      }
    }
    pk.counter = readLE64(data + 8);
    if (!last || !last->batch) {
      pk.live = false;
    } else if (last->batch != b) {
      if (last->batch->append(data, pk.len, 0, 0)) {
        Batch::Packet& moved = last->batch->packets[last->batch->count - 1];
        moved.from = pk.from;
        moved.counter = pk.counter;
      }
      pk.live = false;
    }
  }
  if (nruns == 0) {
    rxPool_.release(b);
    return;
  }
  for (size_t r = 0; r < nruns; ++r)
    if (runs[r].batch) submitInbound(runs[r].peer, runs[r].keypair, runs[r].batch);
}

void Core::submitInbound(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp, Batch* b) {
  b->peer = p;
  b->keypair = kp;
  b->outbound = false;
  // Arrival order: each socket's reader is the only one that queues its datagrams.
  p->inbound.push(b);
  pipeline_.dispatch(b);
}

void Core::open(Batch& b) {
  Keypair& kp = *b.keypair;
  {
    // A cheap look before the decryption: counters already seen or too old are not opened.
    std::lock_guard lk(kp.replayMu);
    for (size_t i = 0; i < b.count; ++i)
      if (b.packets[i].live && !kp.replay.check(b.packets[i].counter)) b.packets[i].live = false;
  }
  bool keyed = false;  // the first packet opened sets the session's key, the rest keep it
  for (size_t i = 0; i < b.count; ++i) {
    Batch::Packet& pk = b.packets[i];
    if (!pk.live) continue;
    uint8_t* body = b.at(pk) + kTransportHeaderSize;
    size_t sealed = pk.len - kTransportHeaderSize;
    pk.live = crypto::open(kp.receive, pk.counter, body, sealed, {}, body, std::exchange(keyed, true));
    if (!pk.live) continue;
    b.wireBytes += pk.len;
    pk.offset += uint32_t(kTransportHeaderSize);
    pk.len = uint32_t(sealed - crypto::kTagSize);
  }
}

void Core::deliverInbound(Batch* b) {
  Peer& p = *b->peer;
  Keypair& kp = *b->keypair;
  int64_t t = now();
  const Batch::Packet* newest = nullptr;
  bool data = false;
  {
    std::lock_guard lk(kp.replayMu);
    for (size_t i = 0; i < b->count; ++i) {
      Batch::Packet& pk = b->packets[i];
      if (pk.live && !kp.replay.accept(pk.counter)) pk.live = false;
      if (pk.live) newest = &pk, data = data || pk.len > 0;
    }
  }
  if (!newest || p.removed) {
    rxPool_.release(b);
    return;
  }
  bool confirmed = false, rekey = false;
  {
    std::lock_guard lk(p.mu);
    if (b->keypair == p.next) {
      // The initiator used the session we answered with: for us the handshake completes now.
      dropKeypair(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      p.lastHandshakeWallNs = clock_->wallNs();
      p.timers.handshakeComplete(t);
      confirmed = true;
    }
    p.endpoint = newest->from;  // roaming: the latest authentic packet names the endpoint
    p.timers.authenticatedReceived(t);
    p.timers.authenticatedTraversal(t);
    if (data) p.timers.dataReceived(t);
    const auto& cur = p.current;
    rekey = cur && cur->initiator && t - cur->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
  }
  p.rxBytes.fetch_add(b->wireBytes, std::memory_order_relaxed);

  // Each inner packet must come from an address this peer is allowed to use; one
  // configuration snapshot checks the batch.
  PacketRef out[Batch::kMaxPackets];
  size_t n = 0;
  {
    std::shared_lock lk(cfgMu_);
    // A batch is mostly one flow: the answer for the last source is kept.
    uint8_t lastSrc[16];
    int lastFamily = 0;
    bool lastAllowed = false;
    for (size_t i = 0; i < b->count; ++i) {
      Batch::Packet& pk = b->packets[i];
      if (!pk.live || pk.len == 0) continue;  // a keepalive carries nothing
      uint8_t* body = b->at(pk);
      size_t ipLen;
      const uint8_t* src;
      int family;
      int version = body[0] >> 4;
      if (version == 4 && pk.len >= 20) {
        ipLen = size_t(body[2]) << 8 | body[3];
        src = body + 12, family = 4;
      } else if (version == 6 && pk.len >= 40) {
        ipLen = 40 + (size_t(body[4]) << 8 | body[5]);
        src = body + 8, family = 6;
      } else {
        continue;
      }
      if (ipLen > pk.len || ipLen < (family == 4 ? 20u : 40u)) continue;
      size_t alen = family == 4 ? 4 : 16;
      if (family != lastFamily || std::memcmp(src, lastSrc, alen) != 0) {
        lastFamily = family;
        std::memcpy(lastSrc, src, alen);
        lastAllowed = cfg_.allowedIps.lookup(family, src).get() == &p;
      }
      if (!lastAllowed) continue;
      out[n++] = {body, ipLen};
    }
  }
  if (n) adapter_.write(std::span<PacketRef>(out, n));
  std::shared_ptr<Peer> peer = b->peer;
  rxPool_.release(b);
  if (confirmed) flushStaged(peer);
  if (rekey) requestInitiation(peer, false);
}

}  // namespace wg
