#pragma once
// The TLS 1.3 key schedule: HKDF-Expand-Label, the secrets of each stage and the record keys
// derived from a traffic secret.
#include <string_view>

#include "crypto/crypto.h"

namespace proxy::tls13 {

using crypto::Bytes;
using crypto::View;

constexpr uint16_t kAes128Sha256 = 0x1301;
constexpr uint16_t kAes256Sha384 = 0x1302;
constexpr uint16_t kChachaSha256 = 0x1303;

struct Suite {
  uint16_t id = 0;
  crypto::HashAlg hash = crypto::HashAlg::sha256;
  crypto::Aead aead = crypto::Aead::aes128gcm;
};
// false for anything but the three TLS 1.3 suites.
bool suiteFor(uint16_t id, Suite& out);

Bytes expandLabel(crypto::HashAlg alg, View secret, std::string_view label, View context, size_t len);
// Derive-Secret(secret, label, transcript hash), the hash already taken.
Bytes deriveSecret(crypto::HashAlg alg, View secret, std::string_view label, View transcript_hash);

struct TrafficKeys {
  Bytes key, iv;
};
TrafficKeys trafficKeys(const Suite& suite, View traffic_secret);
// The secret after a KeyUpdate.
Bytes nextTrafficSecret(crypto::HashAlg alg, View traffic_secret);
// The verify_data of a Finished message for base_key over the transcript hash.
Bytes finishedMac(crypto::HashAlg alg, View base_key, View transcript_hash);

// The stages without a pre-shared key: early (all zeros), handshake (the (EC)DHE secret),
// master.
class KeySchedule {
 public:
  KeySchedule(crypto::HashAlg alg, View shared_secret);
  ~KeySchedule();
  // The handshake traffic secrets over the hash of ClientHello..ServerHello.
  Bytes clientHandshake(View hello_hash) const;
  Bytes serverHandshake(View hello_hash) const;
  // The application traffic secrets over the hash of ClientHello..server Finished.
  Bytes clientApplication(View finished_hash) const;
  Bytes serverApplication(View finished_hash) const;

 private:
  crypto::HashAlg alg_;
  Bytes handshake_, master_;
};

}  // namespace proxy::tls13
