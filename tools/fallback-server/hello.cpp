#include "hello.h"

#include <algorithm>
#include <cstring>

namespace fallback_server {
namespace {

class Reader {
 public:
  explicit Reader(View v) : v_(v) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == v_.size(); }
  uint32_t n(size_t bytes) {
    if (!need(bytes)) return 0;
    uint32_t r = 0;
    for (size_t i = 0; i < bytes; ++i) r = r << 8 | v_[pos_++];
    return r;
  }
  View take(size_t len) {
    if (!need(len)) return {};
    View r = v_.subspan(pos_, len);
    pos_ += len;
    return r;
  }
  View vec(size_t prefix) { return take(n(prefix)); }

 private:
  bool need(size_t len) {
    if (!ok_ || v_.size() - pos_ < len) ok_ = false;
    return ok_;
  }
  View v_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

std::optional<ClientHello> parseClientHello(View message) {
  ClientHello h;
  Reader m(message);
  if (m.n(1) != 1) return std::nullopt;
  Reader r(m.vec(3));
  if (!m.done()) return std::nullopt;
  h.message.assign(message.begin(), message.end());
  r.n(2);
  const View random = r.take(32), sid = r.vec(1);
  Reader ciphers(r.vec(2));
  r.vec(1);
  Reader ext(r.vec(2));
  if (!r.done()) return std::nullopt;
  h.random.assign(random.begin(), random.end());
  h.session_id.assign(sid.begin(), sid.end());
  while (ciphers.ok() && !ciphers.done()) h.ciphers.push_back(uint16_t(ciphers.n(2)));
  while (ext.ok() && !ext.done()) {
    const uint32_t type = ext.n(2);
    Reader d(ext.vec(2));
    if (type == 0x0000) {
      Reader list(d.vec(2));
      if (list.n(1) == 0) {
        const View name = list.vec(2);
        h.sni.assign(name.begin(), name.end());
      }
    } else if (type == 0x002b) {
      Reader list(d.vec(1));
      while (list.ok() && !list.done())
        if (list.n(2) == 0x0304) h.tls13 = true;
    } else if (type == 0x0033) {
      Reader list(d.vec(2));
      while (list.ok() && !list.done()) {
        const uint32_t group = list.n(2);
        const View key = list.vec(2);
        if (group == 0x001d && key.size() == 32 && h.x25519_share.empty()) h.x25519_share.assign(key.begin(), key.end());
        if (group == 0x11ec && key.size() == 1216) h.hybrid_share.assign(key.begin(), key.end());
      }
    }
  }
  if (!ext.done()) return std::nullopt;
  if (h.x25519_share.empty() && !h.hybrid_share.empty())
    h.x25519_share.assign(h.hybrid_share.end() - 32, h.hybrid_share.end());
  return h;
}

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
