#include "hello.h"

#include <algorithm>
#include <cstring>

namespace fallback_server {

std::optional<Authenticated> authenticate(const ClientHello& h, const RealityKeys& keys) {
  namespace c = proxy::crypto;
  if (!h.tls13 || h.session_id.size() != 32 || h.x25519_share.empty()) return std::nullopt;
  if (std::find(keys.server_names.begin(), keys.server_names.end(), h.sni) == keys.server_names.end()) return std::nullopt;
  Bytes shared;
  if (!c::x25519(keys.private_key, h.x25519_share, shared)) return std::nullopt;
  Authenticated a;
  a.auth_key = c::hkdfExpand(c::HashAlg::sha256, c::hkdfExtract(c::HashAlg::sha256, View(h.random).first(20), shared),
                             c::view("REALITY"), 32);
  Bytes aad = h.message;
  std::fill(aad.begin() + 39, aad.begin() + 71, 0);
  if (!c::aeadOpen(c::Aead::aes256gcm, a.auth_key, View(h.random).subspan(20), aad, h.session_id, a.plain))
    return std::nullopt;
  if (std::lexicographical_compare(a.plain.begin(), a.plain.begin() + 3, keys.min_version.begin(), keys.min_version.end()))
    return std::nullopt;
  std::array<uint8_t, 8> sid{};
  std::memcpy(sid.data(), a.plain.data() + 8, 8);
  if (std::find(keys.short_ids.begin(), keys.short_ids.end(), sid) == keys.short_ids.end()) return std::nullopt;
  return a;
}

}  // namespace fallback_server
