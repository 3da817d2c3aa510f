#include "reality/client.h"

#include <ctime>

namespace proxy::reality {

tls13::ClientOptions clientOptions(const RealitySecurity& s, const ClientSetup& setup) {
  tls13::ClientOptions o;
  o.hello.server_name = s.serverName;
  o.hello.fixed_random = setup.fixed_random;
  o.hello.fixed_x25519_priv = setup.fixed_x25519_priv;
  o.hello.offer_ed25519 = setup.offer_ed25519;
  // Sealing and the certificate check of one connection share its authentication key.
  auto auth_key = std::make_shared<Bytes>();
  const Bytes pub(s.publicKey.begin(), s.publicKey.end());
  const Bytes short_id(s.shortId.begin(), s.shortId.end());
  const uint32_t when = setup.unix_time ? setup.unix_time : uint32_t(std::time(nullptr));
  o.seal_hello = [auth_key, pub, short_id, when](Bytes& message, const tls13::HelloKeys& keys) {
    const Bytes plain = sessionPlaintext(kClientVersion, when, short_id);
    return sealSessionId(message, keys.x25519.priv, pub, plain, *auth_key);
  };
  const std::string host = tls13::sniFor(s.serverName);
  o.check_certificate = [auth_key, roots = setup.roots_pem, host](const std::vector<Bytes>& chain) {
    return checkCertificate(chain, *auth_key, roots, host);
  };
  return o;
}

}  // namespace proxy::reality
