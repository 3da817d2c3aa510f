#pragma once
// What each crypto seam backend gives the platform-free part of the seam (crypto_common.cpp),
// and the little both backends share.
#include <cstring>

#include "crypto.h"

namespace wg::crypto {

// BLAKE2s-256 over FIRST and then the parts: HMAC's inner hash puts its pad before the
// caller's parts, which an initializer list cannot take in front.
Hash hashAfter(std::span<const uint8_t> first, std::initializer_list<std::span<const uint8_t>> parts);

// The transport nonce: 32 zero bits, then the 64-bit counter, little endian.
inline void counterNonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

}  // namespace wg::crypto
