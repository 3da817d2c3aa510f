#pragma once
// ML-KEM-768 (FIPS 203), the post-quantum half of the hybrid TLS key share. Built on the seam's
// SHA3-256/512 and SHAKE-128/256. Arithmetic on secret values has no secret-dependent branch
// or memory index; rejection sampling looks only at public bytes.
#include "crypto/crypto.h"

namespace proxy::crypto::mlkem768 {

constexpr size_t kSeed = 64;            // d || z
constexpr size_t kEncapsKey = 1184;
constexpr size_t kDecapsKey = 2400;
constexpr size_t kCiphertext = 1088;
constexpr size_t kSecret = 32;
constexpr size_t kMessage = 32;

struct KeyPair {
  Bytes encaps;  // ek, sent to the peer
  Bytes decaps;  // dk, secret
};

// Deterministic key generation from a 64-byte seed d || z (the seed is the private key in
// practice: it expands to the same pair every time).
KeyPair keyFromSeed(View seed);
KeyPair generate();

struct Encapsulated {
  Bytes ciphertext;
  Bytes secret;
};
// Encapsulation with a given 32-byte message (deterministic, for tests and the test server) or
// a random one. An encapsulation key of the wrong size or with a coefficient not below q is
// refused (ciphertext empty), as FIPS 203's input check asks.
Encapsulated encapsulate(View encaps_key, View message);
Encapsulated encapsulate(View encaps_key);

// The shared secret for a ciphertext; a ciphertext that does not re-encrypt to itself gives the
// implicit-rejection secret J(z || c) instead, so a forged one is indistinguishable. False only
// for wrong sizes or a key whose stored hash does not match its encapsulation key.
bool decapsulate(View decaps_key, View ciphertext, Bytes& secret);

}  // namespace proxy::crypto::mlkem768
