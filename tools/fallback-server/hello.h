#pragma once
// The server's reading of a ClientHello, and REALITY's decision on it: which client may have
// the real handshake and which is sent on to the cover site.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "tls13_server.h"

namespace fallback_server {

using proxy::crypto::Bytes;
using proxy::crypto::View;

// The ClientHello as our TLS server side reads it.
using proxy::testing::ClientHello;
using proxy::testing::parseClientHello;

struct RealityKeys {
  Bytes private_key;                       // X25519
  std::vector<std::array<uint8_t, 8>> short_ids;
  std::vector<std::string> server_names;
  std::array<uint8_t, 3> min_version{0, 0, 0};
};

struct Authenticated {
  Bytes auth_key;
  Bytes plain;  // version, 0, time, short ID
};
// Every check the real server makes; nullopt sends the connection to the cover site.
std::optional<Authenticated> authenticate(const ClientHello& hello, const RealityKeys& keys);

}  // namespace fallback_server
