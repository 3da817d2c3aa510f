// The crypto seam against published vectors, and its refusals.
#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"

namespace {

using namespace proxy::crypto;

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(CryptoSeam, HkdfRfc5869) {
  // RFC 5869 A.1 (SHA-256) and A.3 (no salt, no info).
  const Bytes ikm(22, 0x0b);
  const Bytes prk = hkdfExtract(HashAlg::sha256, unhex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(prk, unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  EXPECT_EQ(hkdfExpand(HashAlg::sha256, prk, unhex("f0f1f2f3f4f5f6f7f8f9"), 42),
            unhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  const Bytes prk3 = hkdfExtract(HashAlg::sha256, {}, ikm);
  EXPECT_EQ(hkdfExpand(HashAlg::sha256, prk3, {}, 42),
            unhex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST(CryptoSeam, HasherReadsWithoutEnding) {
  Hasher h(HashAlg::sha384);
  h.update(view("ab"));
  const Bytes partial = h.current();
  h.update(view("c"));
  EXPECT_EQ(partial, hash(HashAlg::sha384, view("ab")));
  EXPECT_EQ(h.current(), hash(HashAlg::sha384, view("abc")));
  EXPECT_EQ(hashSize(HashAlg::sha384), 48u);
}

TEST(CryptoSeam, X25519Rfc7748AndSmallOrder) {
  const Bytes a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(x25519Public(a), unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  Bytes s;
  ASSERT_TRUE(x25519(a, x25519Public(b), s));
  EXPECT_EQ(s, unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_FALSE(x25519(a, Bytes(32, 0), s));  // the zero point gives an all-zero secret
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(x25519(a, Bytes(31, 9), s));
  const auto p = x25519Generate(), q = x25519Generate();
  EXPECT_NE(p.priv, q.priv);
  EXPECT_EQ(p.pub, x25519Public(p.priv));
}

TEST(CryptoSeam, AeadSealsOpensAndRejectsTampering) {
  // RFC 8439 2.8.2's key and nonce; the first block of its ciphertext checks the cipher choice.
  const Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = unhex("070000004041424344454647");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const Bytes sealed = aeadSeal(Aead::chacha20poly1305, key, nonce, aad, view(text));
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 16), unhex("d31a8d34648e60db7b86afbc53ef7ec2"));
  EXPECT_EQ(Bytes(sealed.end() - 16, sealed.end()), unhex("1ae10b594f09e26a7e902ecbd0600691"));

  for (Aead alg : {Aead::aes128gcm, Aead::aes256gcm, Aead::chacha20poly1305}) {
    const Bytes k(aeadKeySize(alg), 7);
    const Bytes n(kAeadNonce, 1);
    const Bytes box = aeadSeal(alg, k, n, aad, view(text));
    ASSERT_EQ(box.size(), text.size() + kAeadTag);
    Bytes out;
    ASSERT_TRUE(aeadOpen(alg, k, n, aad, box, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), text);
    Bytes bad = box;
    bad[3] ^= 1;
    EXPECT_FALSE(aeadOpen(alg, k, n, aad, bad, out));
    EXPECT_TRUE(out.empty());
    Bytes bad_aad = aad;
    bad_aad[0] ^= 1;
    EXPECT_FALSE(aeadOpen(alg, k, n, bad_aad, box, out));
    EXPECT_FALSE(aeadOpen(alg, k, n, aad, Bytes(15), out));
  }
  EXPECT_EQ(aeadKeySize(Aead::aes128gcm), 16u);
}

TEST(CryptoSeam, Sha3AndShake) {
  EXPECT_EQ(sha3_256({}), unhex("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"));
  EXPECT_EQ(shake128({}, 16), unhex("7f9c2ba4e88f827d616045507605853e"));
  // A longer output starts with the shorter one (sampling relies on it).
  const Bytes longer = shake256(view("x"), 300);
  EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 100), shake256(view("x"), 100));
  EXPECT_EQ(sha3_512({}).size(), 64u);
}

}  // namespace
