#pragma once
// VLESS as the server reads it: the user ID from its command line, the request header.
#include <string>

#include "crypto/crypto.h"

namespace fallback_server {

// A UUID text (with or without dashes) as its 16 bytes.
bool userId(const std::string& text, proxy::crypto::Bytes& out);

struct Request {
  proxy::crypto::Bytes user;  // 16 bytes
  bool vision = false;        // the addons name the Vision flow
  uint8_t command = 0;        // 1 TCP, 2 UDP, 3 XUDP (no address)
  uint16_t port = 0;
  std::string host;           // "xudp" for command 3
  size_t length = 0;          // the header's bytes
};

// version, user, addons, command, port, address: 1 when whole, 0 while incomplete, -1 for a
// command this server does not serve or an address it cannot read.
int parseRequest(const proxy::crypto::Bytes& p, Request& out);

}  // namespace fallback_server
