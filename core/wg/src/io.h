#pragma once
// The device's two packet paths as the protocol core sees them: an adapter that carries IP
// packets and a bind that carries UDP datagrams. Each platform implements both; tests plug
// in memory versions. Both work in batches: a reader fills batches from the core's pool on
// its own thread and hands each over whole; writes and sends take spans of packets, so a
// platform can move a run of them with one system call.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "batch.h"
#include "endpoint.h"
#include "quarlo/error.h"
#include "wg/device.h"

namespace wg {

class PacketAdapter : public Adapter {
 public:
  // Receives a batch of IP packets (each with Batch::kHeadroom and kTailroom around it) and
  // owns it from then on.
  using Receive = std::function<void(Batch*)>;
  virtual quarlo::Error start(BatchPool& pool, Receive onPackets) = 0;
  virtual void stop() = 0;
  // Writes IP packets in order. The adapter may rewrite their headers in place (to join the
  // segments of one TCP flow into one write); the bytes are the caller's again afterwards.
  virtual void write(std::span<PacketRef> packets) = 0;
};

class Bind {
 public:
  // Receives a batch of datagrams (each packet's from set, no room around them) and owns it.
  using Receive = std::function<void(Batch*)>;
  virtual ~Bind() = default;
  // Binds PORT (0: any) on IPv4 and IPv6 with socket mark FWMARK (0: none) and starts
  // reading into batches from POOL; the port actually bound is returned.
  virtual quarlo::Result<uint16_t> open(uint16_t port, uint32_t fwmark, BatchPool& pool, Receive onDatagrams) = 0;
  virtual quarlo::Error setMark(uint32_t fwmark) = 0;
  // Sends the datagrams to TO in order, waiting while the socket's buffer is full; returns
  // how many bytes went out.
  virtual size_t send(const Endpoint& to, std::span<const PacketRef> datagrams) = 0;
  // Stops the readers. The sockets stay until the bind is destroyed, so a send racing the
  // close fails instead of reaching a reused descriptor.
  virtual void close() = 0;

  bool send(const Endpoint& to, const uint8_t* data, size_t len) {
    PacketRef one{const_cast<uint8_t*>(data), len};
    return send(to, std::span<const PacketRef>(&one, 1)) == len;
  }
};

using BindFactory = std::function<std::unique_ptr<Bind>()>;

// The platform's own bind (udp_linux.cpp on Linux); OFFLOAD lets it send and receive runs of
// datagrams the kernel cuts and joins.
std::unique_ptr<Bind> createPlatformBind(bool offload = true);

}  // namespace wg
