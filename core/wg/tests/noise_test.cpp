// The handshake between two identities: both sides derive crossed transport keys, and a
// message changed in flight or meant for someone else is refused.
#include <gtest/gtest.h>

#include <cstring>

#include "noise.h"

namespace wg {
namespace {

struct Pair {
  std::shared_ptr<const Identity> a = makeIdentity(crypto::generatePrivate());
  std::shared_ptr<const Identity> b = makeIdentity(crypto::generatePrivate());
  crypto::Key psk{};
  // What each side computes once per peer.
  crypto::Key ss() const {
    crypto::Key k{};
    EXPECT_TRUE(staticSecret(k, *a, b->pub));
    return k;
  }
  // B's peer table: it knows A only.
  StaticSecretOf knownToB() const {
    return [this](const crypto::Key& remote, crypto::Key& out) { return remote == a->pub && staticSecret(out, *b, a->pub); };
  }
};

TEST(Noise, HandshakeDerivesCrossedKeys) {
  ASSERT_TRUE(crypto::init());
  for (bool withPsk : {false, true}) {
    Pair p;
    if (withPsk) p.psk = crypto::generatePrivate();
    uint8_t ts[12];
    tai64n(1700000000, 5, ts);
    Handshake ia;
    uint8_t init[kInitiationSize];
    ASSERT_TRUE(createInitiation(ia, *p.a, p.b->pub, p.ss(), 1, 0x11223344, ts, init));
    EXPECT_EQ(readLE32(init), 1u);
    EXPECT_EQ(readLE32(init + 4), 0x11223344u);

    ConsumedInitiation ci;
    ASSERT_TRUE(consumeInitiation(*p.b, init, p.knownToB(), ci));
    EXPECT_EQ(ci.remoteStatic, p.a->pub);
    EXPECT_EQ(0, memcmp(ci.timestamp, ts, 12));
    EXPECT_EQ(ci.hs.remoteIndex, 0x11223344u);

    uint8_t resp[kResponseSize];
    Handshake rb = ci.hs;
    ASSERT_TRUE(createResponse(rb, p.a->pub, p.psk, 2, 0x55667788, resp));
    EXPECT_EQ(readLE32(resp + 8), 0x11223344u);

    // A response opened with the wrong preshared key fails and leaves the state as it was.
    crypto::Key wrong = crypto::generatePrivate();
    Handshake copy = ia;
    EXPECT_FALSE(consumeResponse(copy, *p.a, wrong, resp));
    EXPECT_EQ(copy.state, HandshakeState::InitiationCreated);

    ASSERT_TRUE(consumeResponse(ia, *p.a, p.psk, resp));
    EXPECT_EQ(ia.remoteIndex, 0x55667788u);
    crypto::Key as, ar, bs, br;
    deriveTransportKeys(ia, true, as, ar);
    deriveTransportKeys(rb, false, bs, br);
    EXPECT_EQ(as, br);
    EXPECT_EQ(ar, bs);
    EXPECT_NE(as, ar);
  }
}

TEST(Noise, RefusesAlteredMisdirectedOrUnknownInitiation) {
  ASSERT_TRUE(crypto::init());
  Pair p;
  auto other = makeIdentity(crypto::generatePrivate());
  uint8_t ts[12] = {};
  Handshake ia;
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(createInitiation(ia, *p.a, p.b->pub, p.ss(), 1, 1, ts, init));
  ConsumedInitiation ci;
  int asked = 0;
  auto counting = [&](const crypto::Key& remote, crypto::Key& out) { return ++asked, p.knownToB()(remote, out); };
  EXPECT_FALSE(consumeInitiation(*other, init, counting, ci));
  EXPECT_EQ(asked, 0);  // not meant for OTHER: the static key never opens
  for (size_t at : {8u, 40u, 90u}) {
    uint8_t bad[kInitiationSize];
    memcpy(bad, init, sizeof bad);
    bad[at] ^= 0x80;
    EXPECT_FALSE(consumeInitiation(*p.b, bad, p.knownToB(), ci)) << at;
  }
  // A static key B has no peer for ends the work as soon as it is known.
  auto stranger = makeIdentity(crypto::generatePrivate());
  crypto::Key ss{};
  ASSERT_TRUE(staticSecret(ss, *stranger, p.b->pub));
  ASSERT_TRUE(createInitiation(ia, *stranger, p.b->pub, ss, 1, 2, ts, init));
  asked = 0;
  EXPECT_FALSE(consumeInitiation(*p.b, init, counting, ci));
  EXPECT_EQ(asked, 1);
}

TEST(Noise, Tai64nOrdersByTimeAndHidesTheLowNanoseconds) {
  uint8_t a[12], b[12], c[12], d[12];
  tai64n(100, 999999999, a);
  tai64n(101, 0, b);
  tai64n(101, 1 << 24, c);
  tai64n(101, (1 << 24) + 12345, d);
  EXPECT_LT(memcmp(a, b, 12), 0);
  EXPECT_LT(memcmp(b, c, 12), 0);
  EXPECT_EQ(memcmp(c, d, 12), 0);  // within one step the exact time is not on the wire
  EXPECT_EQ(a[11], 0);
  EXPECT_EQ(a[10], 0);
  EXPECT_EQ(a[9] & 0xff, 0);
}

}  // namespace
}  // namespace wg
