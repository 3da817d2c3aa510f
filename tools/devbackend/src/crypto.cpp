/*
 * Wraps OpenSSL's hashing, random and X25519 calls so that callers pass and get std::string,
 * holding raw bytes or base64 text. The random helpers draw on one byte source that throws when
 * the generator fails, whereas the key functions report failure in what they return, as an error
 * result or an empty string. The functions keep no state between calls, so they need no order.
 */
#include "crypto.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace devbackend {
namespace {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

std::string unbase64(const std::string& text) {
  // Four characters decode to three bytes, and the extra group keeps the buffer non-empty for
  // empty text. A 32-byte key is 44 characters: 36 bytes of room, 33 decoded, and its single '='
  // takes one off again.
  std::string out((text.size() / 4 + 1) * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as data bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace

std::string randomHex(size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string raw = randomBytes(bytes), out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string randomCode(size_t length, const std::string& alphabet) {
  std::string out;
  while (out.size() < length) {
    // Rejection sampling keeps every character equally likely.
    const unsigned char c = static_cast<unsigned char>(randomBytes(1)[0]);
    // With 36 characters 256 % 36 is 4, so the limit is 252 and bytes 252 to 255 are drawn again.
    // The alphabet must hold 1 to 256 characters.
    const size_t limit = 256 - 256 % alphabet.size();
    if (c < limit) out += alphabet[c % alphabet.size()];
  }
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int leadingZeroBits(const std::string& digest) {
  int bits = 0;
  for (unsigned char c : digest) {
    if (c == 0) {
      bits += 8;
      continue;
    }
    // The bytes 0x00 0x1F count as 8 + 3 = 11; the first byte that is not zero ends the count.
    for (int mask = 0x80; mask && !(c & mask); mask >>= 1) ++bits;
    break;
  }
  return bits;
}

bool proofOfWorkHolds(const std::string& token, const std::string& nonce, int bits) {
  if (nonce.empty() || nonce.size() > 20) return false;
  // "0" itself passes but "07" does not, so each number has one spelling.
  if (nonce.size() > 1 && nonce[0] == '0') return false;
  for (char c : nonce)
    if (c < '0' || c > '9') return false;
  return leadingZeroBits(sha256(token + ":" + nonce)) >= bits;
}

quarlo::Result<KeyPair> newX25519() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return quarlo::Error("X25519 key generation failed");
  }
  // From here the key is freed on every return, a failed export included.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  unsigned char priv[32], pub[32];
  size_t privLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), priv, &privLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen) != 1) {
    return quarlo::Error("X25519 key export failed");
  }
  return KeyPair{base64(std::string(reinterpret_cast<char*>(priv), privLen)),
                 base64(std::string(reinterpret_cast<char*>(pub), pubLen))};
}

std::string x25519Public(const std::string& privateBase64) {
  const std::string priv = unbase64(privateBase64);
  // Text that failed to decode arrives here as an empty string, and the call below reads exactly
  // 32 bytes.
  if (priv.size() != 32) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(priv.data()), 32),
      EVP_PKEY_free);
  unsigned char pub[32];
  size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1) return {};
  return base64(std::string(reinterpret_cast<char*>(pub), len));
}

}  // namespace devbackend
