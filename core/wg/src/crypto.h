#pragma once
// The one seam between the protocol and a cryptography library. Everything the handshake,
// cookies and transport need goes through here, so a platform without OpenSSL or libsodium
// swaps this file's backend and nothing else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wg::crypto {

constexpr size_t kKeySize = 32;
constexpr size_t kHashSize = 32;
constexpr size_t kTagSize = 16;
constexpr size_t kMacSize = 16;
constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;

// Must run once before any other call; returns false when the backend cannot start.
bool init();

void randomBytes(uint8_t* out, size_t n);
uint32_t randomU32();

// X25519. A private key is clamped when generated; shared() fails on an all-zero result.
Key generatePrivate();
Key publicFromPrivate(const Key& priv);
bool shared(Key& out, const Key& priv, const Key& pub);

// BLAKE2s-256 over the concatenation of the parts.
Hash hash(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output (the protocol's MAC).
Mac mac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC over BLAKE2s.
Hash hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);
// HKDF with HMAC-BLAKE2s as the protocol defines it: n outputs (1..3) from chaining key and input.
void kdf(std::span<const uint8_t> ck, std::span<const uint8_t> input, Hash* t1, Hash* t2 = nullptr,
         Hash* t3 = nullptr);

// ChaCha20-Poly1305 with the 96-bit nonce made of 32 zero bits and the 64-bit counter
// (little endian). out must hold len + kTagSize bytes; in and out may be the same. SAME_KEY
// says the previous seal on this thread had KEY too (a batch of one session), so only the
// nonce is set: setting the key is a good part of the cost of a packet.
bool seal(const Key& key, uint64_t counter, const uint8_t* in, size_t len,
          std::span<const uint8_t> ad, uint8_t* out, bool sameKey = false);
// Opens len bytes (tag included); writes len - kTagSize bytes; false when not authentic.
// SAME_KEY as for seal, with the previous open on this thread.
bool open(const Key& key, uint64_t counter, const uint8_t* in, size_t len,
          std::span<const uint8_t> ad, uint8_t* out, bool sameKey = false);

// XChaCha20-Poly1305 (cookie replies).
bool xseal(const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* in, size_t len,
           std::span<const uint8_t> ad, uint8_t* out);
bool xopen(const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* in, size_t len,
           std::span<const uint8_t> ad, uint8_t* out);

// Constant-time comparison and wiping of secrets.
bool equal(const uint8_t* a, const uint8_t* b, size_t n);
void wipe(void* p, size_t n);

// Wipes the secrets it names when its scope ends, however it ends (an early return included).
class Scrub {
 public:
  template <class... S>
  explicit Scrub(S&... secrets) : n_(sizeof...(S)) {
    static_assert(sizeof...(S) <= 8);
    size_t i = 0;
    ((parts_[i++] = {&secrets, sizeof secrets}), ...);
  }
  ~Scrub() {
    for (size_t i = 0; i < n_; ++i) wipe(parts_[i].p, parts_[i].n);
  }
  Scrub(const Scrub&) = delete;
  Scrub& operator=(const Scrub&) = delete;

 private:
  struct Part {
    void* p;
    size_t n;
  } parts_[8];
  size_t n_;
};

}  // namespace wg::crypto
