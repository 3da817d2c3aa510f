#pragma once
// A device engine with a configured peer and a finished session, on memory I/O, for the
// fuzz targets to throw bytes at.
#include "core.h"
#include "offload.h"
#include "uapi.h"

namespace wgfuzz {

class NullAdapter : public wg::PacketAdapter {
 public:
  std::string name() const override { return "fuzz"; }
  int index() const override { return 1; }
  int mtu() const override { return 1420; }
  quarlo::Error start(wg::BatchPool&, Receive) override { return {}; }
  void stop() override {}
  // What the peer's packets become on the way to the adapter: joined into super-packets.
  void write(std::span<wg::PacketRef> packets) override {
    coalescer.run(packets, [](std::span<const wg::PacketRef>) {});
  }
  wg::offload::Coalescer coalescer;
};

// Remembers the last datagram sent so the harness can hand messages from one engine to the other.
class LoopBind : public wg::Bind {
 public:
  quarlo::Result<uint16_t> open(uint16_t port, uint32_t, wg::BatchPool&, Receive) override {
    return port ? port : uint16_t(51820);
  }
  quarlo::Error setMark(uint32_t) override { return {}; }
  size_t send(const wg::Endpoint&, std::span<const wg::PacketRef> datagrams) override {
    size_t bytes = 0;
    for (const auto& d : datagrams) bytes += d.len;
    if (!datagrams.empty()) last.assign(datagrams.back().data, datagrams.back().data + datagrams.back().len);
    return bytes;
  }
  void close() override {}
  std::vector<uint8_t> last;
};

class FixedClock : public wg::Clock {
 public:
  int64_t monotonicNs() override { return t; }
  int64_t wallNs() override { return 1'700'000'000'000'000'000LL + t; }
  int64_t t = 1'000'000'000'000LL;
};

struct Engine {
  NullAdapter adapter;
  LoopBind* bind = nullptr;
  std::unique_ptr<wg::Core> core;
  explicit Engine(std::shared_ptr<wg::Clock> clock) {
    wg::CoreOptions o;
    o.clock = std::move(clock);
    o.timerThread = false;
    o.handshakes = wg::HandshakeMode::Inline;
    o.batchesPerDirection = 2;
    core = std::make_unique<wg::Core>(adapter, [this] {
      auto b = std::make_unique<LoopBind>();
      bind = b.get();
      return b;
    }, wg::Logger{}, o);
  }
};

}  // namespace wgfuzz
