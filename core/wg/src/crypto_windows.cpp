// Crypto seam backend for Windows: libgcrypt for BLAKE2s, ChaCha20-Poly1305 and X25519, the
// system's CNG for random bytes, our own HChaCha20 for XChaCha20-Poly1305 (libgcrypt has no
// extended nonce).
#include <windows.h>

#include <bcrypt.h>
#include <gcrypt.h>

#include <cstdlib>
#include <cstring>

#include "crypto_backend.h"
#include "hchacha20.h"

namespace wg::crypto {
namespace {

// libgcrypt must be started before its first call, and callers may reach the seam before
// init() (a key made in a static or member initialiser): every entry starts it once.
bool started() {
  static const bool ok = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // No secure memory pool: keys live in ordinary memory and are wiped, as on Linux.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ok;
}

// A cipher handle per call. Not one kept per thread, as on Linux: a thread-local object whose
// destructor calls into libgcrypt is destroyed twice at thread exit in this toolchain's
// static runtime (winpthreads and emutls), the second time on freed memory. The sameKey hint
// is therefore not used here; its cost on Windows is for a benchmark to show.
struct CipherHandle {
  gcry_cipher_hd_t h = nullptr;
  CipherHandle() {
    if (!started() || gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0)) h = nullptr;
  }
  ~CipherHandle() { gcry_cipher_close(h); }
  // Ready for a packet under key with nonce.
  bool prepare(const Key& key, const uint8_t nonce[12]) {
    return h && gcry_cipher_setkey(h, key.data(), key.size()) == 0 && gcry_cipher_setiv(h, nonce, 12) == 0;
  }
};

struct DigestHandle {
  gcry_md_hd_t h = nullptr;
  explicit DigestHandle(int algo) {
    if (!started() || gcry_md_open(&h, algo, 0)) h = nullptr;
  }
  ~DigestHandle() { gcry_md_close(h); }
};

bool sealWith(CipherHandle& c, const Key& key, const uint8_t nonce[12], const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out) {
  if (!c.prepare(key, nonce)) return false;
  if (!ad.empty() && gcry_cipher_authenticate(c.h, ad.data(), ad.size())) return false;
  if (gcry_cipher_final(c.h)) return false;
  // In place when in is out: libgcrypt takes that as a null input.
  if (len && (in == out ? gcry_cipher_encrypt(c.h, out, len, nullptr, 0) : gcry_cipher_encrypt(c.h, out, len, in, len)))
    return false;
  return gcry_cipher_gettag(c.h, out + len, kTagSize) == 0;
}

bool openWith(CipherHandle& c, const Key& key, const uint8_t nonce[12], const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out) {
  if (len < kTagSize) return false;
  const size_t plain = len - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + plain, kTagSize);  // in may alias out
  if (!c.prepare(key, nonce)) return false;
  if (!ad.empty() && gcry_cipher_authenticate(c.h, ad.data(), ad.size())) return false;
  if (gcry_cipher_final(c.h)) return false;
  if (plain &&
      (in == out ? gcry_cipher_decrypt(c.h, out, plain, nullptr, 0) : gcry_cipher_decrypt(c.h, out, plain, in, plain)))
    return false;
  return gcry_cipher_checktag(c.h, tag, kTagSize) == 0;
}

// XChaCha20-Poly1305: the subkey from the nonce's first 16 bytes, then ChaCha20-Poly1305 with
// four zero bytes and the nonce's last 8 as its nonce.
struct XParts {
  Key subkey;
  uint8_t nonce[12] = {};
  explicit XParts(const Key& key, const uint8_t x[kXNonceSize]) {
    hchacha20(subkey.data(), key.data(), x);
    std::memcpy(nonce + 4, x + 16, 8);
  }
  ~XParts() { wipe(subkey.data(), subkey.size()); }
};

}  // namespace

bool init() {
  return started() && gcry_cipher_test_algo(GCRY_CIPHER_CHACHA20) == 0 && gcry_md_test_algo(GCRY_MD_BLAKE2S_256) == 0 &&
         gcry_md_test_algo(GCRY_MD_BLAKE2S_128) == 0;
}

void randomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    const ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    if (BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      if (!started()) std::abort();  // never predictable bytes instead
      gcry_randomize(out, n, GCRY_STRONG_RANDOM);
      return;
    }
    out += chunk;
    n -= chunk;
  }
}

Key publicFromPrivate(const Key& priv) {
  Key pub{};
  if (!started() || gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub.data(), priv.data(), nullptr)) pub.fill(0);
  return pub;
}

bool shared(Key& out, const Key& priv, const Key& pub) {
  if (!started() || gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), priv.data(), pub.data())) {
    out.fill(0);
    return false;
  }
  // A low-order point gives the all-zero secret, which the handshake must refuse.
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  return any != 0;
}

Hash hashAfter(std::span<const uint8_t> first, std::initializer_list<std::span<const uint8_t>> parts) {
  DigestHandle d(GCRY_MD_BLAKE2S_256);  // per call, as the cipher handles are
  Hash h{};
  if (!d.h) return h;
  if (!first.empty()) gcry_md_write(d.h, first.data(), first.size());
  for (auto p : parts) gcry_md_write(d.h, p.data(), p.size());
  std::memcpy(h.data(), gcry_md_read(d.h, GCRY_MD_BLAKE2S_256), h.size());
  return h;
}

Mac mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac out{};
  // Keyed BLAKE2s with its output length set to 16 (not a cut 32-byte hash). Once per
  // handshake message: a handle of its own each time.
  DigestHandle d(GCRY_MD_BLAKE2S_128);
  if (!d.h || gcry_md_setkey(d.h, key.data(), key.size())) return out;
  gcry_md_write(d.h, data.data(), data.size());
  std::memcpy(out.data(), gcry_md_read(d.h, GCRY_MD_BLAKE2S_128), out.size());
  return out;
}

bool seal(const Key& key, uint64_t counter, const uint8_t* in, size_t len, std::span<const uint8_t> ad,
          uint8_t* out, bool) {
  CipherHandle c;
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  return sealWith(c, key, nonce, in, len, ad, out);
}

bool open(const Key& key, uint64_t counter, const uint8_t* in, size_t len, std::span<const uint8_t> ad,
          uint8_t* out, bool) {
  CipherHandle c;
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  return openWith(c, key, nonce, in, len, ad, out);
}

bool xseal(const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* in, size_t len,
           std::span<const uint8_t> ad, uint8_t* out) {
  CipherHandle c;
  XParts x(key, nonce);
  return sealWith(c, x.subkey, x.nonce, in, len, ad, out);
}

bool xopen(const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* in, size_t len,
           std::span<const uint8_t> ad, uint8_t* out) {
  CipherHandle c;
  XParts x(key, nonce);
  return openWith(c, x.subkey, x.nonce, in, len, ad, out);
}

bool equal(const uint8_t* a, const uint8_t* b, size_t n) {
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

void wipe(void* p, size_t n) { SecureZeroMemory(p, n); }

}  // namespace wg::crypto
