#pragma once
// The primitives the fallback channel's own TLS client and key exchange are built on. This is
// the whole boundary to a crypto library: the Linux build puts OpenSSL behind it
// (crypto_openssl.cpp); another backend provides the same functions in a file of its own.
// Secrets travel as plain byte vectors; callers wipe what they keep (`wipe`).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace proxy::crypto {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

inline View view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Cryptographically secure random bytes; aborts the process when the system has none, since
// every caller would otherwise go on with predictable keys.
void randomBytes(std::span<uint8_t> out);

// Overwrites a secret so it does not outlive its use in freed memory.
void wipe(std::span<uint8_t> secret);
inline void wipe(Bytes& secret) { wipe(std::span<uint8_t>(secret)); }

// Equality in time that depends on the length only.
bool equalConstantTime(View a, View b);

enum class HashAlg { sha256, sha384, sha512 };
size_t hashSize(HashAlg alg);

Bytes hash(HashAlg alg, View data);

// A running hash whose current value can be read while it goes on (the TLS transcript).
class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(View data);
  Bytes current() const;
  HashAlg alg() const { return alg_; }

 private:
  struct Impl;
  HashAlg alg_;
  std::unique_ptr<Impl> impl_;
};

Bytes hmac(HashAlg alg, View key, View data);
Bytes hkdfExtract(HashAlg alg, View salt, View ikm);
// out_len at most 255 hash lengths, as HKDF allows.
Bytes hkdfExpand(HashAlg alg, View prk, View info, size_t out_len);

// The SHA-3 family, for ML-KEM.
Bytes sha3_256(View data);
Bytes sha3_512(View data);
// SHAKE output is a prefix of every longer output for the same input, so a caller that needs
// more simply asks again with a larger length.
Bytes shake128(View data, size_t out_len);
Bytes shake256(View data, size_t out_len);

enum class Aead { aes128gcm, aes256gcm, chacha20poly1305 };
constexpr size_t kAeadTag = 16;
constexpr size_t kAeadNonce = 12;
size_t aeadKeySize(Aead alg);

// plaintext || tag.
Bytes aeadSeal(Aead alg, View key, View nonce, View aad, View plaintext);
// false when the tag does not match; out is then empty.
bool aeadOpen(Aead alg, View key, View nonce, View aad, View sealed, Bytes& out);

constexpr size_t kX25519 = 32;
struct X25519Pair {
  Bytes priv;
  Bytes pub;
};
X25519Pair x25519Generate();
Bytes x25519Public(View priv);
// false for a wrong length or an all-zero result (a small-order public key).
bool x25519(View priv, View peer_pub, Bytes& shared);

}  // namespace proxy::crypto
