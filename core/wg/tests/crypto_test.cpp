// Known answers from the primitives' RFCs, and the protocol's KDF shape. Every backend of the
// crypto seam runs them (on Windows under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "hchacha20.h"

namespace wg {
namespace {

std::string hex(std::span<const uint8_t> s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : s) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
std::vector<uint8_t> bytes(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
crypto::Key keyOf(const char* h) {
  crypto::Key k{};
  auto b = bytes(h);
  EXPECT_EQ(b.size(), k.size());
  std::memcpy(k.data(), b.data(), std::min(b.size(), k.size()));
  return k;
}
// Bytes from..from+n-1, as the vectors write their keys and nonces.
std::vector<uint8_t> run(uint8_t from, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(from + i);
  return out;
}
std::span<const uint8_t> text(const char* s) { return {reinterpret_cast<const uint8_t*>(s), strlen(s)}; }

// Keys made before init() (a static or member initialiser does that) are real keys.
const crypto::Key kEarly = crypto::generatePrivate();
const crypto::Key kEarlyPublic = crypto::publicFromPrivate(kEarly);

TEST(Crypto, TheSeamWorksBeforeInit) {
  EXPECT_NE(kEarlyPublic, crypto::Key{});
  ASSERT_TRUE(crypto::init());
  EXPECT_EQ(kEarlyPublic, crypto::publicFromPrivate(kEarly));
}

TEST(Crypto, Blake2sKnownAnswer) {
  ASSERT_TRUE(crypto::init());
  EXPECT_EQ(hex(crypto::hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts hash as their concatenation.
  EXPECT_EQ(crypto::hash({text("a"), text("bc")}), crypto::hash({text("abc")}));
}

// The protocol's MAC is BLAKE2s with a 16-byte output set in its parameters, not a cut 32-byte
// hash; the known answers come from Python's hashlib, another implementation.
TEST(Crypto, KeyedBlake2sAndHmacKnownAnswers) {
  ASSERT_TRUE(crypto::init());
  auto key = run(0, 32);
  EXPECT_EQ(hex(crypto::mac(key, {})), "9536f9b267655743dee97b8a670f9f53");
  auto data = run(0, 64);
  EXPECT_EQ(hex(crypto::mac(key, data)), "f1efa90d2547036841ecd3627fafbc36");
  EXPECT_EQ(hex(crypto::hmac(text("key"), {text("The quick "), text("brown fox")})),
            "8717096fc5e7ac53d11d990acd4380c9ddd7bd8da5d8b5bc29855e6c98a866a4");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hex(crypto::hmac(run(0, 80), {text("long key")})),
            "94437c34dcdc7b0e1aa2fbbcb1c9251d3e8f7a2b1a4d366a05fde321008bc3f9");
}

// RFC 8439 A.5: its nonce is four zero bytes and a 64-bit counter, as the protocol's are.
TEST(Crypto, ChaCha20Poly1305KnownAnswer) {
  ASSERT_TRUE(crypto::init());
  const crypto::Key key = keyOf("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  const uint64_t counter = 0x0807060504030201;  // nonce 00000000 0102030405060708
  const auto ad = bytes("f33388860000000000004e91");
  const auto plain = bytes(
      "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f7220"
      "61206d6178696d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c207265"
      "706c616365642c206f72206f62736f6c65746564206279206f7468657220646f63756d656e747320617420616e79"
      "2074696d652e20497420697320696e617070726f70726961746520746f2075736520496e7465726e65742d447261"
      "667473206173207265666572656e6365206d6174657269616c206f7220746f2063697465207468656d206f746865"
      "72207468616e206173202fe2809c776f726b20696e2070726f67726573732e2fe2809d");
  const std::string sealed =
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d"
      "26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1"
      "ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b"
      "5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea"
      "1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d36"
      "1094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
      "eead9d67890cbb22392336fea1851f38";
  ASSERT_EQ(plain.size(), 265u);
  std::vector<uint8_t> out(plain.size() + crypto::kTagSize);
  ASSERT_TRUE(crypto::seal(key, counter, plain.data(), plain.size(), ad, out.data()));
  EXPECT_EQ(hex(out), sealed);
  // In place, both ways.
  std::vector<uint8_t> buf = plain;
  buf.resize(out.size());
  ASSERT_TRUE(crypto::seal(key, counter, buf.data(), plain.size(), ad, buf.data()));
  EXPECT_EQ(hex(buf), sealed);
  ASSERT_TRUE(crypto::open(key, counter, buf.data(), buf.size(), ad, buf.data()));
  buf.resize(plain.size());
  EXPECT_EQ(buf, plain);
  std::vector<uint8_t> opened(plain.size());
  auto wrongTag = bytes(sealed);
  wrongTag.back() ^= 0x80;
  EXPECT_FALSE(crypto::open(key, counter, wrongTag.data(), wrongTag.size(), ad, opened.data()));
}

// draft-irtf-cfrg-xchacha-03 2.2.1 and A.3.1.
TEST(Crypto, HChaCha20AndXChaCha20Poly1305KnownAnswers) {
  ASSERT_TRUE(crypto::init());
  uint8_t subkey[32];
  const auto key = run(0, 32);
  const auto nonce = bytes("000000090000004a0000000031415927");
  crypto::hchacha20(subkey, key.data(), nonce.data());
  EXPECT_EQ(hex(subkey), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  const crypto::Key xkey = keyOf("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto xnonce = run(0x40, 24);
  const auto ad = bytes("50515253c0c1c2c3c4c5c6c7");
  auto plain = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  const std::string sealed =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
      "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  std::vector<uint8_t> out(plain.size() + crypto::kTagSize);
  ASSERT_TRUE(crypto::xseal(xkey, xnonce.data(), plain.data(), plain.size(), ad, out.data()));
  EXPECT_EQ(hex(out), sealed);
  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(crypto::xopen(xkey, xnonce.data(), out.data(), out.size(), ad, opened.data()));
  EXPECT_EQ(0, std::memcmp(opened.data(), plain.data(), plain.size()));
}

TEST(Crypto, RandomBytesAndSecretHelpers) {
  ASSERT_TRUE(crypto::init());
  uint8_t a[64] = {}, b[64] = {};
  crypto::randomBytes(a, sizeof a);
  crypto::randomBytes(b, sizeof b);
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
  const crypto::Key k = crypto::generatePrivate();
  EXPECT_EQ(k[0] & 7, 0);
  EXPECT_EQ(k[31] & 0xc0, 0x40);
  EXPECT_TRUE(crypto::equal(a, a, sizeof a));
  std::memcpy(b, a, sizeof a);
  b[63] ^= 1;
  EXPECT_FALSE(crypto::equal(a, b, sizeof a));
  crypto::wipe(a, sizeof a);
  EXPECT_EQ(std::vector<uint8_t>(a, a + sizeof a), std::vector<uint8_t>(sizeof a, 0));
}

TEST(Crypto, X25519KnownAnswer) {
  ASSERT_TRUE(crypto::init());
  auto alice = keyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = keyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(crypto::publicFromPrivate(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(crypto::publicFromPrivate(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  crypto::Key s;
  ASSERT_TRUE(crypto::shared(s, alice, crypto::publicFromPrivate(bob)));
  EXPECT_EQ(hex(s), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives the all-zero secret, which the handshake must refuse.
  crypto::Key zero{};
  EXPECT_FALSE(crypto::shared(s, alice, zero));
}

TEST(Crypto, KdfIsHmacChain) {
  ASSERT_TRUE(crypto::init());
  crypto::Hash ck = crypto::hash({text("chain")});
  auto input = text("input");
  crypto::Hash t1, t2, t3;
  crypto::kdf(ck, input, &t1, &t2, &t3);
  crypto::Hash prk = crypto::hmac(ck, {input});
  const uint8_t one = 1, two = 2, three = 3;
  EXPECT_EQ(t1, crypto::hmac(prk, {std::span<const uint8_t>(&one, 1)}));
  EXPECT_EQ(t2, crypto::hmac(prk, {t1, std::span<const uint8_t>(&two, 1)}));
  EXPECT_EQ(t3, crypto::hmac(prk, {t2, std::span<const uint8_t>(&three, 1)}));
}

TEST(Crypto, AeadRoundTripAndTamper) {
  ASSERT_TRUE(crypto::init());
  crypto::Key k = crypto::generatePrivate();
  uint8_t msg[40] = "sixteen byte msg plus more", sealed[56], opened[40];
  ASSERT_TRUE(crypto::seal(k, 7, msg, 40, text("ad"), sealed));
  ASSERT_TRUE(crypto::open(k, 7, sealed, 56, text("ad"), opened));
  EXPECT_EQ(0, memcmp(msg, opened, 40));
  EXPECT_FALSE(crypto::open(k, 8, sealed, 56, text("ad"), opened));  // wrong counter
  EXPECT_FALSE(crypto::open(k, 7, sealed, 56, text("AD"), opened));  // wrong data
  sealed[3] ^= 1;
  EXPECT_FALSE(crypto::open(k, 7, sealed, 56, text("ad"), opened));

  uint8_t nonce[24] = {1, 2, 3};
  uint8_t xs[56], xo[40];
  ASSERT_TRUE(crypto::xseal(k, nonce, msg, 40, text("ad"), xs));
  ASSERT_TRUE(crypto::xopen(k, nonce, xs, 56, text("ad"), xo));
  EXPECT_EQ(0, memcmp(msg, xo, 40));
  nonce[0] ^= 1;
  EXPECT_FALSE(crypto::xopen(k, nonce, xs, 56, text("ad"), xo));
}

// A run of packets under one key sets the key once: each packet must still come out as it
// does alone, and a packet that fails before its key is set must not leave the run with the
// previous run's key.
TEST(Crypto, RunsUnderOneKeySealAndOpenAsSinglePackets) {
  ASSERT_TRUE(crypto::init());
  crypto::Key a = crypto::generatePrivate(), b = crypto::generatePrivate();
  uint8_t msg[64] = "a packet of a run", alone[3][80], run[3][80], opened[64];
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(crypto::seal(b, i, msg, 64, {}, alone[i]));
  ASSERT_TRUE(crypto::seal(a, 9, msg, 64, {}, run[0]));  // the previous run, under another key
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(crypto::seal(b, i, msg, 64, {}, run[i], i > 0));
  EXPECT_EQ(0, memcmp(alone, run, sizeof alone));

  EXPECT_FALSE(crypto::open(a, 0, alone[0], 80, {}, opened));  // not authentic, but keyed with a
  EXPECT_FALSE(crypto::open(b, 0, alone[0], 8, {}, opened));  // too short, fails before any key
  EXPECT_TRUE(crypto::open(b, 1, alone[1], 80, {}, opened, true));
  EXPECT_TRUE(crypto::open(b, 2, alone[2], 80, {}, opened, true));
  EXPECT_EQ(0, memcmp(msg, opened, 64));
}

}  // namespace
}  // namespace wg
