// The send path: batches of IP packets from the adapter to their peer's session, the packets
// that waited for one, and keepalives. Initiations are the handshake thread's (handshake.cpp).
#include <cstring>
#include <vector>

#include "core.h"

namespace wg {
namespace {

size_t paddedLength(size_t len, size_t mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  if (mtu >= len && padded > mtu) padded = mtu;  // never pad past the adapter's MTU
  return padded < len ? len : padded;
}

// The destination of an IP packet, or nullptr when it is none.
const uint8_t* destination(const uint8_t* p, size_t len, int& family) {
  if (len >= 20 && p[0] >> 4 == 4) return family = 4, p + 16;
  if (len >= 40 && p[0] >> 4 == 6) return family = 6, p + 24;
  return nullptr;
}

}  // namespace

bool Core::sendDatagram(const Endpoint& to, const uint8_t* data, size_t len) {
  PacketRef one{const_cast<uint8_t*>(data), len};
  return sendDatagrams(to, std::span<const PacketRef>(&one, 1)) == len;
}

size_t Core::sendDatagrams(const Endpoint& to, std::span<const PacketRef> datagrams) {
  std::shared_ptr<Bind> b;
  {
    std::lock_guard lk(bindMu_);
    b = bind_;
  }
  return b ? b->send(to, datagrams) : 0;
}

void Core::onTunPacket(const uint8_t* packet, size_t len) {
  Batch* b = txPool_.tryAcquire();
  if (!b) return;
  if (!b->append(packet, len)) {
    txPool_.release(b);
    return;
  }
  onTunBatch(b);
}

void Core::onTunBatch(Batch* b) {
  // One configuration snapshot routes the whole batch. Nearly always every packet goes to one
  // peer (a super-packet is one flow); packets for others move to batches of their own.
  std::shared_ptr<Peer> peers[4];
  Peer* owner[Batch::kMaxPackets];
  size_t distinct = 0;
  {
    std::shared_lock lk(cfgMu_);
    b->header = cfg_.obfuscation.h4;
    uint8_t lastDst[16];
    int lastFamily = 0;
    Peer* last = nullptr;
    for (size_t i = 0; i < b->count; ++i) {
      int family = 0;
      const uint8_t* dst = destination(b->at(b->packets[i]), b->packets[i].len, family);
      owner[i] = nullptr;
      if (!dst) continue;
      size_t n = family == 4 ? 4 : 16;
      if (family != lastFamily || std::memcmp(dst, lastDst, n) != 0) {
        std::shared_ptr<Peer> p = cfg_.allowedIps.lookup(family, dst);
        last = p.get();
        lastFamily = family;
        std::memcpy(lastDst, dst, n);
        bool known = false;
        for (size_t k = 0; k < distinct; ++k) known = known || peers[k].get() == last;
        if (p && !known && distinct < std::size(peers)) peers[distinct++] = std::move(p);
        else if (p && !known) last = nullptr;  // more peers in one batch than we track: rare, dropped
      }
      owner[i] = last;
    }
  }
  uint32_t header = b->header;
  // Packets of the second and later peers are copied out; the batch keeps the first's.
  for (size_t k = 1; k < distinct; ++k) {
    Batch* other = txPool_.tryAcquire();
    if (other) {
      other->header = header;
      for (size_t i = 0; i < b->count; ++i)
        if (owner[i] == peers[k].get()) other->append(b->at(b->packets[i]), b->packets[i].len);
      submitOutbound(peers[k], other, true);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < b->count; ++i)
    if (distinct && owner[i] == peers[0].get()) b->packets[kept++] = b->packets[i];
  b->count = kept;
  if (!kept) {
    txPool_.release(b);
    return;
  }
  submitOutbound(peers[0], b, true);
}

bool Core::queueOutboundLocked(const std::shared_ptr<Peer>& p, Batch* b, int64_t t, bool& rekey) {
  std::shared_ptr<Keypair> kp = p->current;
  if (!kp || !p->endpoint.valid() || t - kp->created >= kRejectAfterTime) return false;
  // One reservation for the batch: its packets take the counters that follow. Reservations
  // happen under the peer's lock only, so the check and the step cannot be overtaken.
  uint64_t first = kp->sendCounter.load(std::memory_order_relaxed);
  if (first + b->count > kRejectAfterMessages) return false;
  kp->sendCounter.store(first + b->count, std::memory_order_relaxed);
  b->peer = p;
  b->keypair = std::move(kp);
  b->firstCounter = first;
  b->mtu = size_t(adapter_.mtu());
  b->outbound = true;
  rekey = rekey || first + b->count >= kRekeyAfterMessages ||
          (b->keypair->initiator && t - b->keypair->created >= kRekeyAfterTime);
  p->outbound.push(b);
  return true;
}

void Core::submitOutbound(const std::shared_ptr<Peer>& p, Batch* b, bool mayStage) {
  int64_t t = now();
  bool queued = false, rekey = false;
  {
    std::lock_guard lk(p->mu);
    if (!p->removed) queued = queueOutboundLocked(p, b, t, rekey);
    if (!queued && !p->removed && mayStage)
      for (size_t i = 0; i < b->count; ++i)
        if (b->packets[i].len) p->staged.push(b->at(b->packets[i]), b->packets[i].len);
  }
  if (!queued) {
    txPool_.release(b);
    if (!p->removed) requestInitiation(p, false);
    return;
  }
  pipeline_.dispatch(b);
  if (rekey) requestInitiation(p, false);
}

void Core::seal(Batch& b) {
  const Keypair& kp = *b.keypair;
  for (size_t i = 0; i < b.count; ++i) {
    Batch::Packet& pk = b.packets[i];
    uint8_t* body = b.at(pk);
    uint8_t* header = body - kTransportHeaderSize;
    uint64_t counter = b.firstCounter + i;
    size_t padded = paddedLength(pk.len, b.mtu);
    writeLE32(header, b.header);
    writeLE32(header + 4, kp.remoteIndex);
    writeLE64(header + 8, counter);
    std::memset(body + pk.len, 0, padded - pk.len);
    pk.live = crypto::seal(kp.send, counter, body, padded, {}, body, i > 0);
    // From here on the packet is its datagram.
    pk.offset -= uint32_t(kTransportHeaderSize);
    pk.len = uint32_t(kTransportHeaderSize + padded + crypto::kTagSize);
  }
}

void Core::deliverOutbound(Batch* b) {
  Peer& p = *b->peer;
  int64_t t = now();
  Endpoint to;
  bool data = false;
  PacketRef out[Batch::kMaxPackets];
  size_t n = 0;
  for (size_t i = 0; i < b->count; ++i) {
    const Batch::Packet& pk = b->packets[i];
    if (!pk.live) continue;
    out[n++] = {b->at(pk), pk.len};
    data = data || pk.len > kTransportMinSize;
  }
  {
    std::lock_guard lk(p.mu);
    to = p.endpoint;
    if (!p.removed && n) {
      p.timers.authenticatedSent(t);
      p.timers.authenticatedTraversal(t);
      if (data) p.timers.dataSent(t);
    }
  }
  if (!p.removed && n && to.valid())
    p.txBytes.fetch_add(sendDatagrams(to, std::span<const PacketRef>(out, n)), std::memory_order_relaxed);
  txPool_.release(b);
}

void Core::sendKeepalive(const std::shared_ptr<Peer>& p) {
  // Never waits: with every batch in flight, data is going out and no keepalive is needed.
  Batch* b = txPool_.tryAcquire();
  if (!b) return;
  b->reserve(0);
  b->commit(0);
  {
    std::shared_lock lk(cfgMu_);
    b->header = cfg_.obfuscation.h4;
  }
  submitOutbound(p, b, false);
}

void Core::flushStaged(const std::shared_ptr<Peer>& p) {
  uint32_t header;
  {
    std::shared_lock lk(cfgMu_);
    header = cfg_.obfuscation.h4;
  }
  int64_t t = now();
  std::vector<Batch*> ready;
  bool rekey = false;
  {
    // Queued under the same hold of the lock that finds the session, so nothing read from the
    // adapter meanwhile can go out ahead of the packets that waited.
    std::lock_guard lk(p->mu);
    while (p->staged.size() && !p->removed) {
      Batch* b = txPool_.tryAcquire();
      if (!b) break;  // every batch in flight: what is left waits for the next session
      b->header = header;
      while (p->staged.size() && b->append(p->staged.front().data(), p->staged.front().size())) p->staged.pop();
      if (!queueOutboundLocked(p, b, t, rekey)) {
        txPool_.release(b);
        break;
      }
      ready.push_back(b);
    }
  }
  for (Batch* b : ready) pipeline_.dispatch(b);
  if (rekey) requestInitiation(p, false);
}

}  // namespace wg
