#include "tls13/key_schedule.h"

namespace proxy::tls13 {

bool suiteFor(uint16_t id, Suite& out) {
  switch (id) {
    case kAes128Sha256: out = {id, crypto::HashAlg::sha256, crypto::Aead::aes128gcm}; return true;
    case kAes256Sha384: out = {id, crypto::HashAlg::sha384, crypto::Aead::aes256gcm}; return true;
    case kChachaSha256: out = {id, crypto::HashAlg::sha256, crypto::Aead::chacha20poly1305}; return true;
    default: return false;
  }
}

Bytes expandLabel(crypto::HashAlg alg, View secret, std::string_view label, View context, size_t len) {
  Bytes info;
  info.push_back(uint8_t(len >> 8));
  info.push_back(uint8_t(len));
  const std::string_view prefix = "tls13 ";
  info.push_back(uint8_t(prefix.size() + label.size()));
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(uint8_t(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return crypto::hkdfExpand(alg, secret, info, len);
}

Bytes deriveSecret(crypto::HashAlg alg, View secret, std::string_view label, View transcript_hash) {
  return expandLabel(alg, secret, label, transcript_hash, crypto::hashSize(alg));
}

TrafficKeys trafficKeys(const Suite& suite, View secret) {
  return {expandLabel(suite.hash, secret, "key", {}, crypto::aeadKeySize(suite.aead)),
          expandLabel(suite.hash, secret, "iv", {}, crypto::kAeadNonce)};
}

Bytes nextTrafficSecret(crypto::HashAlg alg, View secret) {
  return expandLabel(alg, secret, "traffic upd", {}, crypto::hashSize(alg));
}

Bytes finishedMac(crypto::HashAlg alg, View base_key, View transcript_hash) {
  Bytes key = expandLabel(alg, base_key, "finished", {}, crypto::hashSize(alg));
  Bytes mac = crypto::hmac(alg, key, transcript_hash);
  crypto::wipe(key);
  return mac;
}

KeySchedule::KeySchedule(crypto::HashAlg alg, View shared) : alg_(alg) {
  const Bytes zeros(crypto::hashSize(alg), 0);
  const Bytes empty_hash = crypto::hash(alg, {});
  Bytes early = crypto::hkdfExtract(alg, zeros, zeros);
  Bytes derived = deriveSecret(alg, early, "derived", empty_hash);
  handshake_ = crypto::hkdfExtract(alg, derived, shared);
  crypto::wipe(derived);
  derived = deriveSecret(alg, handshake_, "derived", empty_hash);
  master_ = crypto::hkdfExtract(alg, derived, zeros);
  crypto::wipe(derived);
  crypto::wipe(early);
}

KeySchedule::~KeySchedule() {
  crypto::wipe(handshake_);
  crypto::wipe(master_);
}

Bytes KeySchedule::clientHandshake(View h) const { return deriveSecret(alg_, handshake_, "c hs traffic", h); }
Bytes KeySchedule::serverHandshake(View h) const { return deriveSecret(alg_, handshake_, "s hs traffic", h); }
Bytes KeySchedule::clientApplication(View h) const { return deriveSecret(alg_, master_, "c ap traffic", h); }
Bytes KeySchedule::serverApplication(View h) const { return deriveSecret(alg_, master_, "s ap traffic", h); }

}  // namespace proxy::tls13
