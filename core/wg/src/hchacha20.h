#pragma once
// HChaCha20: a 256-bit subkey from a key and a 128-bit nonce, the first step of XChaCha20
// where no library offers the extended nonce. Constant time: only additions, rotations and
// exclusive ors, no branch or index that depends on the key or the nonce.
#include <cstdint>

namespace wg::crypto {

void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]);

}  // namespace wg::crypto
