#pragma once
// The device's two packet paths as the protocol core sees them: an adapter that carries IP
// packets and a bind that carries UDP datagrams. Each platform implements both; tests plug
// in memory versions. Both deliver what they read on their own threads through a callback.
#include <cstdint>
#include <functional>
#include <memory>

#include "endpoint.h"
#include "quarlo/error.h"
#include "wg/device.h"

namespace wg {

class PacketAdapter : public Adapter {
 public:
  using Receive = std::function<void(uint8_t* packet, size_t len)>;
  virtual quarlo::Error start(Receive onPacket) = 0;
  virtual void stop() = 0;
  virtual bool write(const uint8_t* packet, size_t len) = 0;
};

class Bind {
 public:
  using Receive = std::function<void(uint8_t* data, size_t len, const Endpoint& from)>;
  virtual ~Bind() = default;
  // Binds PORT (0: any) on IPv4 and IPv6 with socket mark FWMARK (0: none) and starts
  // reading; the port actually bound is returned.
  virtual quarlo::Result<uint16_t> open(uint16_t port, uint32_t fwmark, Receive onDatagram) = 0;
  virtual quarlo::Error setMark(uint32_t fwmark) = 0;
  virtual bool send(const Endpoint& to, const uint8_t* data, size_t len) = 0;
  virtual void close() = 0;
};

using BindFactory = std::function<std::unique_ptr<Bind>()>;

// The platform's own bind (udp_linux.cpp on Linux).
std::unique_ptr<Bind> createPlatformBind();

}  // namespace wg
