// The data path's costs on one core, with the system calls left out: what a packet costs us
// before the kernel sees it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core.h"
#include "crypto.h"
#include "offload.h"
#include "uapi.h"

namespace {

using namespace wg;

// Also the MTU that NullAdapter reports, and the size of a 1380-byte TCP payload with its 40 bytes
// of headers.
constexpr size_t kPacket = 1420;

// Seals in place, so the buffer needs kTagSize bytes beyond the packet. The counter moves on each
// round, so no nonce repeats under the key.
void BM_Seal(benchmark::State& state) {
  crypto::init();
  crypto::Key key{};
  std::vector<uint8_t> buf(kPacket + crypto::kTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crypto::seal(key, counter++, buf.data(), kPacket, {}, buf.data()));
  state.SetBytesProcessed(int64_t(state.iterations() * kPacket));
}
BENCHMARK(BM_Seal);

void BM_Open(benchmark::State& state) {
  crypto::init();
  crypto::Key key{};
  std::vector<uint8_t> sealed(kPacket + crypto::kTagSize, 0x5a), work(sealed.size());
  crypto::seal(key, 7, sealed.data(), kPacket, {}, sealed.data());
  for (auto _ : state) {
    // open writes its plaintext over work, so the sealed bytes must be copied back before each
    // round; that copy is part of the measured time. The counter has to be the 7 used for sealing,
    // or authentication fails.
    std::memcpy(work.data(), sealed.data(), sealed.size());
    benchmark::DoNotOptimize(crypto::open(key, 7, work.data(), work.size(), {}, work.data()));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPacket));
}
BENCHMARK(BM_Open);

// A 64 KB TCP super-packet as the kernel hands it over, with its virtio-net header.
std::vector<uint8_t> superPacket(size_t payload, uint16_t mss) {
  std::vector<uint8_t> p(offload::kVnetHeaderSize + 40 + payload, 0x33);
  offload::VnetHeader h;
  h.flags = offload::kNeedsChecksum;
  h.gsoType = offload::kGsoTcp4;
  // The checksum starts at 20, behind the IPv4 header, and its field lies 16 bytes into the TCP
  // header; 40 is both headers without options. With 47 * 1380 bytes of payload the packet has
  // 64900 bytes, under IPv4's limit of 65535.
  h.hdrLen = 40, h.gsoSize = mss, h.csumStart = 20, h.csumOffset = 16;
  h.write(p.data());
  uint8_t* ip = p.data() + offload::kVnetHeaderSize;
  std::memset(ip, 0, 40);
  ip[0] = 0x45, ip[8] = 64, ip[9] = 6, ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
  // A data offset of five words, so 20 bytes of TCP header, and only the ACK flag.
  ip[20 + 12] = 5 << 4, ip[20 + 13] = 0x10;
  return p;
}

void BM_SplitSuperPacket(benchmark::State& state) {
  auto read = superPacket(47 * 1380, 1380);
  std::vector<uint8_t> out(128 << 10);
  for (auto _ : state) {
    size_t at = 0;
    // The first callback says where the next segment goes, the second moves past it and 48 bytes
    // more. 47 segments of 1420 bytes take 47 * 1468 = 68996 bytes, within the 131072 of out.
    offload::split(read.data(), read.size(), [&](size_t) { return out.data() + at; }, [&](size_t len) { at += len + 48; });
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * (read.size() - offload::kVnetHeaderSize)));
}
BENCHMARK(BM_SplitSuperPacket);

void BM_CoalesceSegments(benchmark::State& state) {
  auto read = superPacket(47 * 1380, 1380);
  std::vector<std::vector<uint8_t>> segs;
  std::vector<uint8_t> slot;
  // One slot serves all segments, so the second callback must copy each out before the next one
  // overwrites it.
  offload::split(read.data(), read.size(), [&](size_t len) { return slot.assign(len, 0), slot.data(); },
                 [&](size_t len) { segs.emplace_back(slot.begin(), slot.begin() + long(len)); });
  std::vector<std::vector<uint8_t>> work = segs;
  std::vector<PacketRef> refs(work.size());
  offload::Coalescer c;
  for (auto _ : state) {
    state.PauseTiming();
    // Restores headers, pointers and lengths outside the measured time, so each round starts from
    // the same segments and not from what the last run left. The payload is not restored.
    for (size_t i = 0; i < segs.size(); ++i) {
      std::memcpy(work[i].data(), segs[i].data(), 40);  // headers back as they came
      refs[i] = {work[i].data(), work[i].size()};
    }
    state.ResumeTiming();
    size_t pieces = 0;
    c.run(refs, [&](std::span<const PacketRef> p) { pieces += p.size(); });
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * 47 * 1380));
}
BENCHMARK(BM_CoalesceSegments);

class NullAdapter : public PacketAdapter {
 public:
  std::string name() const override { return "bench"; }
  int index() const override { return 1; }
  int mtu() const override { return 1420; }
  quarlo::Error start(BatchPool&, Receive) override { return {}; }
  void stop() override {}
  // Counts packets, not bytes.
  void write(std::span<PacketRef> p) override { written += p.size(); }
  size_t written = 0;
};

// Keeps what it is asked to send, so the receiving engine can be fed it.
class KeepBind : public Bind {
 public:
  quarlo::Result<uint16_t> open(uint16_t port, uint32_t, BatchPool&, Receive) override { return port ? port : uint16_t(1); }
  quarlo::Error setMark(uint32_t) override { return {}; }
  // Each call drops what the one before kept, so sent holds the latest call's datagrams only. With
  // keep off nothing is copied, but the full byte count is still returned, as if all had gone out.
  size_t send(const Endpoint&, std::span<const PacketRef> d) override {
    size_t bytes = 0;
    if (keep) sent.clear();
    for (const auto& p : d) {
      if (keep) sent.emplace_back(p.data, p.data + p.len);
      bytes += p.len;
    }
    return bytes;
  }
  void close() override {}
  bool keep = true;
  std::vector<std::vector<uint8_t>> sent;
};

// Two engines with a session between them, each sealing or opening inline on the caller.
struct Pair {
  // Declared before the engines, so they are destroyed after them.
  NullAdapter adapterA, adapterB;
  KeepBind* bindA = nullptr;
  KeepBind* bindB = nullptr;
  std::unique_ptr<Core> a, b;
  Endpoint epA = *Endpoint::parse("10.0.0.1:1"), epB = *Endpoint::parse("10.0.0.2:2");
  Pair() {
    crypto::init();
    CoreOptions o;
    o.timerThread = false;
    o.handshakes = HandshakeMode::Inline;
    // The factory notes the raw pointer before it gives the bind away, so bindA is good only while
    // the engine keeps that bind.
    a = std::make_unique<Core>(adapterA, [this] { auto x = std::make_unique<KeepBind>(); bindA = x.get(); return x; }, Logger{}, o);
    b = std::make_unique<Core>(adapterB, [this] { auto x = std::make_unique<KeepBind>(); bindB = x.get(); return x; }, Logger{}, o);
    auto ka = crypto::generatePrivate(), kb = crypto::generatePrivate();
    auto pa = crypto::publicFromPrivate(ka), pb = crypto::publicFromPrivate(kb);
    // Each engine gets its own private key with the other's public key and address; the handshake
    // needs the two to match crosswise.
    a->set("private_key=" + toHex(ka.data(), 32) + "\npublic_key=" + toHex(pb.data(), 32) + "\nendpoint=10.0.0.2:2\nallowed_ip=0.0.0.0/0\n");
    b->set("private_key=" + toHex(kb.data(), 32) + "\npublic_key=" + toHex(pa.data(), 32) + "\nendpoint=10.0.0.1:1\nallowed_ip=0.0.0.0/0\n");
    a->up();
    b->up();
    std::vector<uint8_t> ping(84, 0);
    ping[0] = 0x45, ping[3] = 84, ping[9] = 1, ping[12] = 10, ping[19] = 2;
    a->onTunPacket(ping.data(), ping.size());  // initiation
    exchange(*bindA, *b, epA);                  // response
    exchange(*bindB, *a, epB);                  // the staged ping on the new session
    exchange(*bindA, *b, epA);
  }
  static void exchange(KeepBind& from, Core& to, const Endpoint& src) {
    // Walks a copy, since a send on this bind during delivery would clear the list under the loop.
    auto msgs = from.sent;
    for (auto& m : msgs) to.onDatagram(m.data(), m.size(), src);
  }
};

// The total length goes in high byte first: 1420 becomes 5 and 140, as 5 * 256 + 140. len must be
// at least 40, because that many header bytes are cleared.
std::vector<uint8_t> tcpSegment(size_t len) {
  std::vector<uint8_t> p(len, 0x44);
  std::memset(p.data(), 0, 40);
  p[0] = 0x45, p[2] = uint8_t(len >> 8), p[3] = uint8_t(len), p[8] = 64, p[9] = 6;
  p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  return p;
}

void BM_EngineSealsABatch(benchmark::State& state) {
  Pair pair;
  // Keeping the datagrams would add 47 copies per round to the time measured for sealing.
  pair.bindA->keep = false;
  auto seg = tcpSegment(kPacket);
  for (auto _ : state) {
    Batch* batch = pair.a->outboundPool().tryAcquire();
    for (int i = 0; i < 47; ++i) batch->append(seg.data(), seg.size());
    pair.a->onTunBatch(batch);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * 47 * kPacket));
}
BENCHMARK(BM_EngineSealsABatch);

void BM_EngineOpensABatch(benchmark::State& state) {
  Pair pair;
  auto seg = tcpSegment(kPacket);
  for (auto _ : state) {
    state.PauseTiming();
    // Seals new packets each round, because a WireGuard receiver refuses a counter it has already
    // accepted. Sealing and filling the inbound batch happen with the timer paused, so only
    // onDatagrams is measured.
    Batch* out = pair.a->outboundPool().tryAcquire();
    for (int i = 0; i < 47; ++i) out->append(seg.data(), seg.size());
    pair.a->onTunBatch(out);
    Batch* in = pair.b->inboundPool().tryAcquire();
    // sent holds just the last send call, so the byte count below relies on all 47 datagrams
    // leaving in one call.
    for (auto& d : pair.bindA->sent) {
      in->append(d.data(), d.size(), 0, 0);
      // append takes no sender, so the source address is set on the entry it has just added, the
      // one at count - 1.
      in->packets[in->count - 1].from = pair.epA;
    }
    state.ResumeTiming();
    pair.b->onDatagrams(in);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * 47 * kPacket));
}
BENCHMARK(BM_EngineOpensABatch);

}  // namespace

BENCHMARK_MAIN();
