#pragma once
// The ClientHello the fallback channel sends: a current desktop Chrome's, with GREASE, a fresh
// order of the middle extensions for each connection and three key shares (GREASE, the hybrid
// X25519MLKEM768 one and a plain X25519 one).
#include <optional>
#include <string>

#include "crypto/mlkem.h"

namespace proxy::tls13 {

using crypto::Bytes;
using crypto::View;

constexpr uint16_t kGroupX25519 = 0x001d;
constexpr uint16_t kGroupX25519MlKem768 = 0x11ec;

// Offsets in the handshake message (type byte first).
constexpr size_t kHelloRandomOffset = 6;
constexpr size_t kHelloSessionIdOffset = 39;
constexpr size_t kSessionId = 32;

struct HelloKeys {
  Bytes random;                       // 32 bytes
  crypto::X25519Pair x25519;          // the standalone share
  crypto::X25519Pair hybrid_x25519;   // only inside the hybrid share
  crypto::mlkem768::KeyPair mlkem;
};

struct HelloOptions {
  // Sent as SNI unless empty or a literal address; a trailing dot is dropped.
  std::string server_name;
  // Test hooks: fixed random and standalone X25519 key (so an authentication value is known
  // in advance), and Ed25519 in signature_algorithms (the only way a stock server sends an
  // Ed25519 certificate).
  std::optional<Bytes> fixed_random;
  std::optional<Bytes> fixed_x25519_priv;
  bool offer_ed25519 = false;
};

struct Hello {
  Bytes message;  // the handshake message, header included, session ID all zeros
  HelloKeys keys;
};

Hello buildChromeHello(const HelloOptions& options);

// The SNI rule: the name without a trailing dot, or "" when nothing may be sent.
std::string sniFor(const std::string& server_name);

// ((seed & 0xF0) | 0x0A) * 0x0101, a reserved value of the form 0x?A?A.
uint16_t greaseFrom(uint16_t seed);

}  // namespace proxy::tls13
