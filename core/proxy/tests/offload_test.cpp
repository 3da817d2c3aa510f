// Joining TCP segments for the adapter, and finishing the checksums the kernel leaves partial.
#include "offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace proxy::offload {
namespace {

// Builds TCP segments by hand over IPv4 or IPv6, feeds them to a Coalescer and checks what take()
// gives back, then runs completeChecksum on a joined packet and on a segment of its own. The
// big-endian readers and fold() work out the expected values here, independently of the code under
// test. segment() derives each payload byte from the sequence number, so a joined packet can be
// checked byte by byte.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// Ones' complement sum of big-endian 16-bit words, starting from acc so that a pseudo header's sum
// can be carried in. An odd last byte counts as the high half of a word. Carries are added back at
// the end: 0x1FFFE becomes 0xFFFF. Data that includes its own correct checksum folds to 0xFFFF.
uint16_t fold(const uint8_t* p, size_t n, uint32_t acc) {
  for (; n > 1; p += 2, n -= 2) acc += get16(p);
  if (n) acc += uint32_t(p[0] << 8);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(acc);
}

struct Seg {
  uint32_t seq;
  size_t payload;
  uint8_t flags = 0x10;
  uint16_t dport = 443;
  uint32_t ack = 1000;
  bool v6 = false;
};

// A segment as the stack writes it, checksums complete.
std::vector<uint8_t> segment(const Seg& s) {
  const size_t ip = s.v6 ? 40 : 20;
  std::vector<uint8_t> p(ip + 20 + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    p[4] = uint8_t((20 + s.payload) >> 8), p[5] = uint8_t(20 + s.payload);
    p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
    p[6] = 0x40, p[8] = 64, p[9] = 6;
    p[12] = 93, p[13] = 184, p[14] = 216, p[15] = 34, p[16] = 10, p[17] = 8, p[18] = 0, p[19] = 2;
    // The checksum bytes must still be zero while the header is summed.
    uint16_t c = uint16_t(~fold(p.data(), 20, 0));
    p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  }
  uint8_t* t = p.data() + ip;
  t[0] = 0x01, t[1] = 0xbb, t[2] = uint8_t(s.dport >> 8), t[3] = uint8_t(s.dport);
  for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(s.seq >> (24 - 8 * i)), t[8 + i] = uint8_t(s.ack >> (24 - 8 * i));
  t[12] = 5 << 4, t[13] = s.flags, t[14] = 0x10, t[15] = uint8_t(s.ack);
  // Byte i is the low byte of seq + i, so contiguous segments form one unbroken pattern and a
  // misplaced join shows.
  for (size_t i = 0; i < s.payload; ++i) t[20 + i] = uint8_t(s.seq + i);
  // The pseudo header: both addresses, protocol 6 and the TCP length. The addresses are 8 bytes
  // from offset 12 in IPv4, 32 bytes from offset 8 in IPv6.
  uint32_t pseudo = fold(p.data() + (s.v6 ? 8 : 12), s.v6 ? 32 : 8, 0) + 6 + uint32_t(20 + s.payload);
  uint16_t c = uint16_t(~fold(t, 20 + s.payload, pseudo));
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  return p;
}

bool add(Coalescer& c, const Seg& s) {
  auto p = segment(s);
  return c.add(p.data(), p.size());
}

TEST(Coalescer, JoinsContiguousSegmentsOfOneConnectionUpToThePush) {
  for (bool v6 : {false, true}) {
    Coalescer c;
    ASSERT_TRUE(add(c, {1000, 1000, 0x10, 443, 5, v6}));
    ASSERT_TRUE(add(c, {2000, 1000, 0x10, 443, 6, v6}));
    ASSERT_TRUE(add(c, {3000, 400, 0x18, 443, 7, v6}));
    EXPECT_FALSE(add(c, {3400, 100, 0x10, 443, 7, v6})) << "nothing after a push";

    Coalescer::Joined j = c.take();
    EXPECT_TRUE(c.empty());
    const size_t ip = v6 ? 40 : 20;
    ASSERT_EQ(j.segments, 3);
    // One set of headers and 1000 + 1000 + 400 bytes of payload.
    ASSERT_EQ(j.len, ip + 20 + 2400);
    EXPECT_EQ(j.v6, v6);
    EXPECT_EQ(j.gsoSize, 1000);
    EXPECT_EQ(j.headerLen, ip + 20);
    EXPECT_EQ(j.csumStart, ip);
    if (v6) {
      EXPECT_EQ(get16(j.data + 4), 20 + 2400);
    } else {
      EXPECT_EQ(get16(j.data + 2), j.len);
      EXPECT_EQ(fold(j.data, 20, 0), 0xFFFF) << "the IPv4 header checksum";
    }
    const uint8_t* t = j.data + ip;
    EXPECT_EQ(get32(t + 4), 1000u) << "the first segment's sequence";
    EXPECT_EQ(get32(t + 8), 7u) << "the newest acknowledgement";
    // ACK from the first segment plus the PSH that only the third one carried.
    EXPECT_EQ(t[13], 0x18);
    for (size_t i = 0; i < 2400; ++i) ASSERT_EQ(t[20 + i], uint8_t(1000 + i)) << i;
    // The checksum field holds the pseudo header's sum for the kernel to finish; finished
    // here as the kernel would, the whole segment checks.
    std::vector<uint8_t> done(j.data, j.data + j.len);
    // Works in place, hence the copy. The field lies 16 bytes into the TCP header, which starts at
    // ip.
    ASSERT_TRUE(completeChecksum(done.data(), done.size(), ip, 16));
    uint32_t pseudo = fold(done.data() + (v6 ? 8 : 12), v6 ? 32 : 8, 0) + 6 + uint32_t(20 + 2400);
    EXPECT_EQ(fold(done.data() + ip, 20 + 2400, pseudo), 0xFFFF);
  }
}

// Each case follows a segment that ends at sequence 2000 and breaks one condition for joining; the
// refused segment must leave the held one as a single.
TEST(Coalescer, WhatDoesNotContinueTheSegmentIsLeftAlone) {
  struct Case {
    const char* what;
    Seg next;
  } cases[] = {
      {"a gap in the sequence", {2001, 1000}},
      {"another connection", {2000, 1000, 0x10, 444}},
      {"a larger segment", {2000, 1001}},
      {"a SYN", {2000, 1000, 0x12}},
      {"a FIN", {2000, 1000, 0x11}},
      {"the other family", {2000, 1000, 0x10, 443, 1000, true}},
  };
  for (const auto& c : cases) {
    Coalescer co;
    ASSERT_TRUE(add(co, {1000, 1000}));
    EXPECT_FALSE(add(co, c.next)) << c.what;
    EXPECT_EQ(co.take().segments, 1) << c.what;
  }
  Coalescer co;
  ASSERT_TRUE(add(co, {1000, 1000}));
  ASSERT_TRUE(add(co, {2000, 500}));
  // 2500 is the right next sequence, so only the short 500-byte segment before it can cause the
  // refusal.
  EXPECT_FALSE(add(co, {2500, 500})) << "only the last segment may be short";
  Coalescer single;
  ASSERT_TRUE(add(single, {1000, 1000}));
  auto one = segment({1000, 1000});
  Coalescer::Joined j = single.take();
  EXPECT_EQ(std::vector<uint8_t>(j.data, j.data + j.len), one) << "one segment goes as the stack wrote it";
  EXPECT_FALSE(add(single, {0, 0})) << "no payload";

  Coalescer big;
  uint32_t seq = 0;
  int taken = 0;
  while (add(big, {seq, 1400})) seq += 1400, ++taken;
  // With 40 bytes of headers, 46 payloads of 1400 make 64440 bytes and a 47th would make 65840,
  // past the 16-bit length. The lower bound of 40 catches a coalescer that stops far too early.
  EXPECT_LE(big.take().len, 0xFFFFu) << "never beyond what one packet can say";
  EXPECT_GT(taken, 40);
}

TEST(CompleteChecksum, FinishesWhatThePseudoHeaderStarted) {
  auto full = segment({77, 333});
  auto partial = full;
  uint32_t pseudo = fold(partial.data() + 12, 8, 0) + 6 + uint32_t(20 + 333);
  // With no bytes to read, fold() only folds the carries of the pseudo header's sum. The result is
  // stored without inverting it, as the starting value.
  uint16_t start = fold(nullptr, 0, pseudo);
  partial[20 + 16] = uint8_t(start >> 8), partial[20 + 17] = uint8_t(start);
  ASSERT_TRUE(completeChecksum(partial.data(), partial.size(), 20, 16));
  EXPECT_EQ(partial, full);
  // The field would occupy bytes 36 and 37 of a packet said to be 30 long.
  EXPECT_FALSE(completeChecksum(partial.data(), 30, 20, 16)) << "a field past the end";
}

}  // namespace
}  // namespace proxy::offload
