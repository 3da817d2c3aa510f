#pragma once
// What the engine tests share whatever carries their datagrams (an in-memory wire, Winsock on
// loopback, the whole device): an adapter that keeps what the engine delivers, IPv4 packets to
// hand it, a wait for what another thread does, and a peer's configuration text.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "uapi.h"

namespace wg::kit {

// Keeps every packet the engine writes. The lock is for tests whose engine delivers on a
// reader thread of its own.
class MemoryAdapter : public PacketAdapter {
 public:
  std::string name() const override { return "mem"; }
  int index() const override { return 1; }
  int mtu() const override { return 1420; }
  quarlo::Error start(BatchPool&, Receive) override { return {}; }
  void stop() override {}
  void write(std::span<PacketRef> packets) override {
    std::lock_guard lock(mu);
    for (const PacketRef& p : packets) received.emplace_back(p.data, p.data + p.len);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return received.size();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> received;
};

// An IPv4 packet from SRC to DST with PAYLOAD bytes of FILL after a header that holds only
// what the engine reads (version, length, addresses).
inline std::vector<uint8_t> ipv4(const char* src, const char* dst, size_t payload, uint8_t fill = 0xab) {
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  parseAddress(src, p.data() + 12);
  parseAddress(dst, p.data() + 16);
  return p;
}

// True once COND holds, false when LIMIT passes first.
inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The "set" text of one engine with one peer: its own key and port, the peer's public key,
// what the peer may send from, and where the peer is (none: the peer comes to it).
inline std::string peerConf(const crypto::Key& priv, uint16_t listenPort, const crypto::Key& peerPub,
                            const std::string& allowed, const std::string& endpoint = "") {
  return "private_key=" + toHex(priv.data(), 32) + "\nlisten_port=" + std::to_string(listenPort) +
         "\npublic_key=" + toHex(peerPub.data(), 32) + (endpoint.empty() ? "" : "\nendpoint=" + endpoint) +
         "\nallowed_ip=" + allowed + "\n";
}

}  // namespace wg::kit
