#pragma once
// The TLS client set up as REALITY's: the session ID sealed for the server's key and short ID,
// and the certificate judged by the authentication key that sealing produced.
#include <memory>

#include "proxy/config.h"
#include "reality/auth.h"

namespace proxy::reality {

struct ClientSetup {
  // The time sealed into the session ID (seconds since 1970); the clock's when 0.
  uint32_t unix_time = 0;
  // Roots for a real certificate (PEM; the system's when empty).
  std::string roots_pem;
  // Test hooks passed to the ClientHello.
  std::optional<Bytes> fixed_random;
  std::optional<Bytes> fixed_x25519_priv;
  bool offer_ed25519 = false;
};

tls13::ClientOptions clientOptions(const RealitySecurity& settings, const ClientSetup& setup = {});

}  // namespace proxy::reality
