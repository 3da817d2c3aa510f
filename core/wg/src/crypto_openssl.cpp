// Crypto seam backend for Linux: OpenSSL 3 for BLAKE2s, ChaCha20-Poly1305 and randomness,
// libsodium for X25519 and XChaCha20-Poly1305 (OpenSSL has no XChaCha).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "crypto_backend.h"

namespace wg::crypto {
namespace {

// Fetched once: fetching per call would search the provider tables on every packet.
const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* blake2sMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}
const EVP_CIPHER* chacha() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// One context per thread and purpose: allocating a context per packet is what we avoid. The
// cipher is bound once; each packet then sets only its key and nonce (binding the cipher
// again allocates and runs the provider lookup every time).
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool bound = false;
  bool keyed = false;  // the last packet's key is set and may be kept for the next
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  bool bind(bool encrypt) {
    if (!bound && ctx)
      bound = (encrypt ? EVP_EncryptInit_ex2(ctx, chacha(), nullptr, nullptr, nullptr)
                       : EVP_DecryptInit_ex2(ctx, chacha(), nullptr, nullptr, nullptr)) == 1;
    return bound;
  }
};
// The keyed BLAKE2s context, its output size set once; each MAC sets only the key.
struct MacCtx {
  EVP_MAC_CTX* ctx = nullptr;
  MacCtx() {
    ctx = EVP_MAC_CTX_new(blake2sMac());
    size_t size = kMacSize;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};
struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool init() {
  if (sodium_init() < 0) return false;
  return blake2s() && blake2sMac() && chacha();
}

void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, int(n)) != 1) randombytes_buf(out, n);
}

Key publicFromPrivate(const Key& priv) {
  Key pub{};
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

bool shared(Key& out, const Key& priv, const Key& pub) {
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

Hash hashAfter(std::span<const uint8_t> first, std::initializer_list<std::span<const uint8_t>> parts) {
  thread_local DigestCtx d;
  Hash h{};
  EVP_DigestInit_ex(d.ctx, blake2s(), nullptr);
  if (!first.empty()) EVP_DigestUpdate(d.ctx, first.data(), first.size());
  for (auto p : parts) EVP_DigestUpdate(d.ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(d.ctx, h.data(), &n);
  return h;
}

Mac mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac out{};
  thread_local MacCtx m;
  size_t n = 0;
  if (m.ctx && EVP_MAC_init(m.ctx, key.data(), key.size(), nullptr) == 1) {
    EVP_MAC_update(m.ctx, data.data(), data.size());
    EVP_MAC_final(m.ctx, out.data(), &n, out.size());
  }
  return out;
}

bool seal(const Key& key, uint64_t counter, const uint8_t* in, size_t len,
          std::span<const uint8_t> ad, uint8_t* out, bool sameKey) {
  thread_local CipherCtx c;
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  int n = 0;
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + len, kTagSize),
                      OSSL_PARAM_construct_end()};
  bool ok = c.bind(true) &&
            EVP_EncryptInit_ex2(c.ctx, nullptr, sameKey && c.keyed ? nullptr : key.data(), nonce, nullptr) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c.ctx, nullptr, &n, ad.data(), int(ad.size())) == 1) &&
            (!len || EVP_EncryptUpdate(c.ctx, out, &n, in, int(len)) == 1) &&
            EVP_EncryptFinal_ex(c.ctx, out + len, &n) == 1 && EVP_CIPHER_CTX_get_params(c.ctx, tag) == 1;
  c.keyed = ok;  // after a failure the next packet sets its key again
  return ok;
}

bool open(const Key& key, uint64_t counter, const uint8_t* in, size_t len,
          std::span<const uint8_t> ad, uint8_t* out, bool sameKey) {
  thread_local CipherCtx c;
  if (len < kTagSize) {
    c.keyed = false;  // this call's key was not set: the next one sets its own
    return false;
  }
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  size_t plain = len - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + plain, kTagSize);  // in may alias out
  OSSL_PARAM tagParam[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                           OSSL_PARAM_construct_end()};
  int n = 0;
  // A packet that is not authentic is a failure here too, but leaves the key in place.
  if (!c.bind(false) ||
      EVP_DecryptInit_ex2(c.ctx, nullptr, sameKey && c.keyed ? nullptr : key.data(), nonce, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_params(c.ctx, tagParam) != 1) {
    c.keyed = false;
    return false;
  }
  c.keyed = true;
  if (!ad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &n, ad.data(), int(ad.size())) != 1) return false;
  if (plain && EVP_DecryptUpdate(c.ctx, out, &n, in, int(plain)) != 1) return false;
  return EVP_DecryptFinal_ex(c.ctx, out + plain, &n) == 1;
}

bool xseal(const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* in, size_t len,
           std::span<const uint8_t> ad, uint8_t* out) {
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, in, len, ad.data(), ad.size(), nullptr,
                                                    nonce, key.data()) == 0;
}

bool xopen(const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* in, size_t len,
           std::span<const uint8_t> ad, uint8_t* out) {
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, in, len, ad.data(), ad.size(),
                                                    nonce, key.data()) == 0;
}

bool equal(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace wg::crypto
