#include "reality/auth.h"

#include <algorithm>
#include <cstring>

#include "crypto/x509.h"
#include "tls13/chrome_hello.h"

namespace proxy::reality {
namespace {

// One DER element: tag, and the span of its contents.
struct Tlv {
  uint8_t tag = 0;
  View body;
};

// Reads the element at the front of `in` and moves past it; false when it does not fit.
bool next(View& in, Tlv& out) {
  if (in.size() < 2) return false;
  out.tag = in[0];
  size_t len = in[1], at = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 3 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    at += n;
  }
  if (in.size() - at < len) return false;
  out.body = in.subspan(at, len);
  in = in.subspan(at + len);
  return true;
}

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};  // 1.3.101.112

}  // namespace

Bytes sessionPlaintext(std::array<uint8_t, 3> v, uint32_t t, View short_id) {
  Bytes p = {v[0], v[1], v[2], 0, uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
  p.resize(16, 0);
  std::memcpy(p.data() + 8, short_id.data(), std::min<size_t>(short_id.size(), 8));
  return p;
}

bool sealSessionId(Bytes& message, View client_priv, View server_pub, View plaintext, Bytes& auth_key) {
  using tls13::kHelloRandomOffset;
  using tls13::kHelloSessionIdOffset;
  if (message.size() < kHelloSessionIdOffset + tls13::kSessionId || plaintext.size() != 16) return false;
  Bytes shared;
  if (!crypto::x25519(client_priv, server_pub, shared)) return false;
  const View random(message.data() + kHelloRandomOffset, 32);
  const Bytes prk = crypto::hkdfExtract(crypto::HashAlg::sha256, random.first(20), shared);
  auth_key = crypto::hkdfExpand(crypto::HashAlg::sha256, prk, crypto::view("REALITY"), 32);
  crypto::wipe(shared);
  const Bytes sealed = crypto::aeadSeal(crypto::Aead::aes256gcm, auth_key, random.subspan(20, 12), message, plaintext);
  std::memcpy(message.data() + kHelloSessionIdOffset, sealed.data(), sealed.size());
  return true;
}

bool ed25519Parts(View der, Bytes& raw_public, Bytes& signature) {
  Tlv cert, tbs, alg, sig, field;
  if (!next(der, cert) || cert.tag != kSequence || !der.empty()) return false;
  View c = cert.body;
  if (!next(c, tbs) || tbs.tag != kSequence || !next(c, alg) || !next(c, sig) || sig.tag != kBitString || !c.empty())
    return false;
  // tbsCertificate: [0] version?, serial, signature, issuer, validity, subject, SPKI, ...
  View t = tbs.body;
  if (!next(t, field)) return false;
  if (field.tag == 0xA0 && !next(t, field)) return false;  // past the version to the serial
  for (int skip = 0; skip < 4; ++skip)
    if (!next(t, field)) return false;
  Tlv spki, spki_alg, oid, key;
  if (!next(t, spki) || spki.tag != kSequence) return false;
  View s = spki.body;
  if (!next(s, spki_alg) || spki_alg.tag != kSequence || !next(s, key) || key.tag != kBitString || !s.empty())
    return false;
  View a = spki_alg.body;
  if (!next(a, oid) || oid.tag != kOid || !a.empty() ||
      !std::equal(oid.body.begin(), oid.body.end(), std::begin(kEd25519Oid), std::end(kEd25519Oid)))
    return false;
  if (key.body.size() != 33 || key.body[0] != 0) return false;
  if (sig.body.size() < 2 || sig.body[0] != 0) return false;
  raw_public.assign(key.body.begin() + 1, key.body.end());
  signature.assign(sig.body.begin() + 1, sig.body.end());
  return true;
}

tls13::CertVerdict checkCertificate(const std::vector<Bytes>& chain, View auth_key, const std::string& roots_pem,
                                    const std::string& host) {
  tls13::CertVerdict v;
  Bytes pub, sig;
  if (!chain.empty() && ed25519Parts(chain[0], pub, sig) &&
      crypto::equalConstantTime(sig, crypto::hmac(crypto::HashAlg::sha512, auth_key, pub))) {
    v.kind = tls13::CertVerdict::authenticated;
    v.ed25519_key = pub;
    return v;
  }
  const quarlo::Error e = crypto::verifyChain(chain, roots_pem, host);
  v.kind = e ? tls13::CertVerdict::rejected : tls13::CertVerdict::trusted;
  v.error = e.text;
  return v;
}

}  // namespace proxy::reality
