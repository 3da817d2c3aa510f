// The crypto seam on OpenSSL 3's EVP interfaces.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.h"

namespace proxy::crypto {
namespace {

// Every EVP failure here is a broken library or a caller's length error, both programming
// faults: the process stops rather than carry on with unset key material.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

const EVP_MD* md(HashAlg alg) {
  switch (alg) {
    case HashAlg::sha256: return EVP_sha256();
    case HashAlg::sha384: return EVP_sha384();
    case HashAlg::sha512: return EVP_sha512();
  }
  fail("hash choice");
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

Bytes digest(const EVP_MD* type, View data, size_t xof_len) {
  MdCtx c;
  if (!c.ctx || EVP_DigestInit_ex(c.ctx, type, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, data.data(), data.size()) != 1)
    fail("digest");
  Bytes out;
  if (xof_len) {
    out.resize(xof_len);
    if (EVP_DigestFinalXOF(c.ctx, out.data(), out.size()) != 1) fail("xof");
  } else {
    out.resize(size_t(EVP_MD_get_size(type)));
    unsigned n = 0;
    if (EVP_DigestFinal_ex(c.ctx, out.data(), &n) != 1) fail("digest");
  }
  return out;
}

const EVP_CIPHER* cipher(Aead alg) {
  switch (alg) {
    case Aead::aes128gcm: return EVP_aes_128_gcm();
    case Aead::aes256gcm: return EVP_aes_256_gcm();
    case Aead::chacha20poly1305: return EVP_chacha20_poly1305();
  }
  fail("aead choice");
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

}  // namespace

void randomBytes(std::span<uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), int(out.size())) != 1) fail("random");
}

void wipe(std::span<uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

bool equalConstantTime(View a, View b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

size_t hashSize(HashAlg alg) { return size_t(EVP_MD_get_size(md(alg))); }

Bytes hash(HashAlg alg, View data) { return digest(md(alg), data, 0); }

struct Hasher::Impl {
  MdCtx c;
};

Hasher::Hasher(HashAlg alg) : alg_(alg), impl_(std::make_unique<Impl>()) {
  if (!impl_->c.ctx || EVP_DigestInit_ex(impl_->c.ctx, md(alg), nullptr) != 1) fail("hasher");
}
Hasher::~Hasher() = default;

void Hasher::update(View data) {
  if (EVP_DigestUpdate(impl_->c.ctx, data.data(), data.size()) != 1) fail("hasher");
}

Bytes Hasher::current() const {
  MdCtx copy;
  if (!copy.ctx || EVP_MD_CTX_copy_ex(copy.ctx, impl_->c.ctx) != 1) fail("hasher copy");
  Bytes out(hashSize(alg_));
  unsigned n = 0;
  if (EVP_DigestFinal_ex(copy.ctx, out.data(), &n) != 1) fail("hasher");
  return out;
}

Bytes hmac(HashAlg alg, View key, View data) {
  Bytes out(EVP_MAX_MD_SIZE);
  size_t n = 0;
  const char* name = EVP_MD_get0_name(md(alg));
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, name, nullptr, key.data(), key.size(), data.data(),
                 data.size(), out.data(), out.size(), &n))
    fail("hmac");
  out.resize(n);
  return out;
}

Bytes hkdfExtract(HashAlg alg, View salt, View ikm) {
  // HKDF-Extract is HMAC with the salt as key; a missing salt is a string of zeros.
  if (salt.empty()) {
    Bytes zeros(hashSize(alg), 0);
    return hmac(alg, zeros, ikm);
  }
  return hmac(alg, salt, ikm);
}

Bytes hkdfExpand(HashAlg alg, View prk, View info, size_t out_len) {
  const size_t h = hashSize(alg);
  if (out_len > 255 * h) fail("hkdf length");
  Bytes out, block, input;
  for (uint8_t counter = 1; out.size() < out_len; ++counter) {
    input.assign(block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    wipe(block);
    block = hmac(alg, prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  wipe(block);
  wipe(input);
  out.resize(out_len);
  return out;
}

Bytes sha3_256(View data) { return digest(EVP_sha3_256(), data, 0); }
Bytes sha3_512(View data) { return digest(EVP_sha3_512(), data, 0); }
Bytes shake128(View data, size_t out_len) { return digest(EVP_shake128(), data, out_len); }
Bytes shake256(View data, size_t out_len) { return digest(EVP_shake256(), data, out_len); }

size_t aeadKeySize(Aead alg) { return alg == Aead::aes128gcm ? 16 : 32; }

Bytes aeadSeal(Aead alg, View key, View nonce, View aad, View plaintext) {
  if (key.size() != aeadKeySize(alg) || nonce.size() != kAeadNonce) fail("aead key or nonce");
  CipherCtx c;
  int n = 0;
  Bytes out(plaintext.size() + kAeadTag);
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, cipher(alg), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &n, aad.data(), int(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.ctx, out.data(), &n, plaintext.data(), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTag),
                          out.data() + plaintext.size()) != 1)
    fail("aead seal");
  return out;
}

bool aeadOpen(Aead alg, View key, View nonce, View aad, View sealed, Bytes& out) {
  out.clear();
  if (key.size() != aeadKeySize(alg) || nonce.size() != kAeadNonce) fail("aead key or nonce");
  if (sealed.size() < kAeadTag) return false;
  const size_t len = sealed.size() - kAeadTag;
  CipherCtx c;
  int n = 0;
  Bytes plain(len);
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, cipher(alg), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), int(aad.size())) != 1) ||
      EVP_DecryptUpdate(c.ctx, plain.data(), &n, sealed.data(), int(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTag),
                          const_cast<uint8_t*>(sealed.data() + len)) != 1)
    fail("aead open");
  if (EVP_DecryptFinal_ex(c.ctx, plain.data() + n, &n) != 1) {
    wipe(plain);
    return false;
  }
  out = std::move(plain);
  return true;
}

Bytes x25519Public(View priv) {
  Pkey k;
  k.key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  Bytes pub(kX25519);
  size_t n = pub.size();
  if (!k.key || EVP_PKEY_get_raw_public_key(k.key, pub.data(), &n) != 1) fail("x25519 public");
  return pub;
}

X25519Pair x25519Generate() {
  X25519Pair p;
  p.priv.resize(kX25519);
  randomBytes(p.priv);
  p.pub = x25519Public(p.priv);
  return p;
}

bool x25519(View priv, View peer_pub, Bytes& shared) {
  shared.clear();
  if (priv.size() != kX25519 || peer_pub.size() != kX25519) return false;
  Pkey mine, peer;
  mine.key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  peer.key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size());
  if (!mine.key || !peer.key) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.key, nullptr);
  Bytes out(kX25519);
  size_t n = out.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.key) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == kX25519;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  // OpenSSL already refuses an all-zero result; checked here too so no backend can differ.
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (!any) return false;
  shared = std::move(out);
  return true;
}

}  // namespace proxy::crypto
