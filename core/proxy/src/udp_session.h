#pragma once
#include "relay.h"

namespace proxy {

// One UDP flow of the adapter (a source and a destination), carried on its own stream with
// every datagram length-framed. Datagrams that find the queue full are dropped, as a
// congested link drops them.
class UdpSession final : public Session {
 public:
  UdpSession(const packet::Endpoint& src, const packet::Endpoint& dst);
  ~UdpSession() override;

  void enqueue(const uint8_t* payload, size_t len);
  void pump() override;
  void expire(SteadyClock::time_point now) override;
  size_t buffered() const override { return up.size() - upSent; }

  const packet::Endpoint src, dst;

 private:
  bool moveUp(uint32_t& want);
  bool moveDown(uint32_t& want);
  void fail(const std::string& why) override;

  vless::DatagramReader reader_;
};

}  // namespace proxy
