#pragma once
// The UDP side of a VLESS stream: command 2's length-framed datagrams to the one destination
// of its header, or XUDP's frames, each New or Keep naming its own and each reply a Keep
// frame naming its source.
#include <netinet/in.h>

#include <memory>
#include <string>

#include "crypto/crypto.h"

namespace fallback_server {

using proxy::crypto::Bytes;
using proxy::crypto::View;

class UdpRelay {
 public:
  // Command 2 to host:port (nullptr when it cannot be reached), or XUDP.
  static std::unique_ptr<UdpRelay> framed(const std::string& host, uint16_t port);
  static std::unique_ptr<UdpRelay> xudp();
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  int fd() const { return fd_; }
  // The client's uplink in any split: every whole datagram is sent.
  void feed(View data);
  // One waiting reply, framed for the client; false when none is waiting.
  bool receive(Bytes& framed);

 private:
  UdpRelay(int fd, bool xudp) : fd_(fd), xudp_(xudp) {}
  int fd_;
  bool xudp_;
  Bytes pending_;        // uplink bytes short of a whole frame
  sockaddr_in6 dest_{};  // XUDP's current destination
};

}  // namespace fallback_server
