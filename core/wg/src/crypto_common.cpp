// The part of the crypto seam that is the protocol's own construction on top of the backend's
// primitives (key clamping, HMAC and HKDF over BLAKE2s), the same on every platform.
#include <cstring>

#include "crypto_backend.h"

namespace wg::crypto {

// Everything here rests on the backend's randomBytes and hashAfter: hash is hashAfter with an
// empty prefix, hmac runs two hash passes, and kdf chains two to four hmac calls. No state is kept
// between calls.
uint32_t randomU32() {
  uint32_t v;
  randomBytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

Key generatePrivate() {
  Key k;
  randomBytes(k.data(), k.size());
  k[0] &= 248;
  // Clears the top bit and sets the one below, so 0xff becomes 0x7f and 0x00 becomes 0x40.
  k[31] = (k[31] & 127) | 64;
  return k;
}

Hash hash(std::initializer_list<std::span<const uint8_t>> parts) { return hashAfter({}, parts); }

Hash hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  // A key of exactly 64 bytes is used as it is; a shorter one keeps the zero padding.
  if (key.size() > kBlock) {
    Hash kh = hash({key});
    std::memcpy(k, kh.data(), kh.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  Hash inner = hashAfter(std::span<const uint8_t>(ipad, kBlock), parts);
  Hash out = hash({std::span<const uint8_t>(opad, kBlock), inner});
  wipe(k, sizeof k);
  wipe(ipad, sizeof ipad);
  wipe(opad, sizeof opad);
  wipe(inner.data(), inner.size());
  return out;
}

void kdf(std::span<const uint8_t> ck, std::span<const uint8_t> input, Hash* t1, Hash* t2, Hash* t3) {
  // The only read of ck and input, so an output may overwrite either.
  Hash prk = hmac(ck, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hash a = hmac(prk, {std::span<const uint8_t>(&one, 1)});
  // T3 is computed from b, so b is needed even when t2 is null.
  if (t2 || t3) {
    Hash b = hmac(prk, {a, std::span<const uint8_t>(&two, 1)});
    if (t3) *t3 = hmac(prk, {b, std::span<const uint8_t>(&three, 1)});
    if (t2) *t2 = b;
    wipe(b.data(), b.size());
  }
  if (t1) *t1 = a;
  wipe(a.data(), a.size());
  wipe(prk.data(), prk.size());
}

}  // namespace wg::crypto
