#pragma once
#include "relay.h"
#include "xudp.h"

namespace proxy {

// One UDP flow of the adapter (a source and a destination), carried on its own stream with
// every datagram length-framed, or as XUDP frames under the Vision flow. Datagrams that find
// the queue full are dropped, as a congested link drops them.
class UdpSession final : public Session {
 public:
  UdpSession(const packet::Endpoint& src, const packet::Endpoint& dst);
  ~UdpSession() override;

  void enqueue(const uint8_t* payload, size_t len);
  void pump() override;
  void expire(SteadyClock::time_point now) override;
  size_t buffered() const override { return up.size() - upSent; }

  const packet::Endpoint src, dst;
  bool xudp = false;  // set before the first datagram

 private:
  bool moveUp(uint32_t& want);
  bool moveDown(uint32_t& want);
  void fail(const std::string& why) override;

  vless::DatagramReader reader_;
  xudp::Reader xudpReader_;
  bool opened_ = false;  // the first XUDP frame (New) is out
};

}  // namespace proxy
