#pragma once
// The server's reading of a ClientHello, and REALITY's decision on it: which client may have
// the real handshake and which is sent on to the cover site.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace fallback_server {

using proxy::crypto::Bytes;
using proxy::crypto::View;

struct ClientHello {
  Bytes message;  // the handshake message, header included
  Bytes random, session_id;
  std::string sni;
  std::vector<uint16_t> ciphers;
  bool tls13 = false;
  Bytes x25519_share;  // the standalone share, or the hybrid's last 32 bytes
  Bytes hybrid_share;  // ek || x25519, when offered
};

// nullopt for anything that is not a ClientHello this server can judge.
std::optional<ClientHello> parseClientHello(View message);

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
