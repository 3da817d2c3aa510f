// Known answers from the primitives' RFCs, and the protocol's KDF shape.
#include <gtest/gtest.h>

#include "crypto.h"
#include "uapi.h"

namespace wg {
namespace {

std::string hex(std::span<const uint8_t> s) { return toHex(s.data(), s.size()); }
crypto::Key keyOf(const char* h) {
  crypto::Key k;
  EXPECT_TRUE(fromHex(h, k.data(), k.size()));
  return k;
}
std::span<const uint8_t> text(const char* s) { return {reinterpret_cast<const uint8_t*>(s), strlen(s)}; }

TEST(Crypto, Blake2sKnownAnswer) {
  ASSERT_TRUE(crypto::init());
  EXPECT_EQ(hex(crypto::hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts hash as their concatenation.
  EXPECT_EQ(crypto::hash({text("a"), text("bc")}), crypto::hash({text("abc")}));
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
