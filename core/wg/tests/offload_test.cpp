// Super-packets split into segments the network accepts, and segments joined back into
// super-packets the kernel accepts: lengths, IDs, sequence numbers, flags and checksums,
// checked against a plain byte-by-byte checksum.
#include "offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace wg::offload {
namespace {

// The RFC 1071 sum, 16-bit big-endian words, the slow and obvious way.
uint16_t referenceSum(const std::vector<uint8_t>& bytes, uint32_t acc = 0) {
  // An odd last byte counts as the high half of a word padded with zero: {0x12, 0x34, 0x56} adds
  // 0x1234 and 0x5600 and gives 0x6834. ACC carries in the sum of bytes that come before these,
  // which works only if that earlier part has an even length; the pseudo-headers built below are
  // 12 or 40 bytes long.
  for (size_t i = 0; i < bytes.size(); i += 2)
    acc += uint32_t(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  // The sum is returned without the final inversion. Builders store its complement, and data that
  // already contains a correct checksum sums to 0xffff.
  return uint16_t(acc);
}

// Network byte order whatever the host's; bits above the low 16 are dropped.
void put16(uint8_t* p, size_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v & 0xffff); }
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// What sets one test flow apart from another; packet() fixes the addresses and the destination
// port. The tests fill it by position, {v6, udp, sport, options}, so reordering the fields would
// change their meaning.
struct Flow {
  bool v6 = false;
  bool udp = false;
  uint16_t sport = 40000;
  std::vector<uint8_t> options;  // TCP options, a multiple of 4 bytes
};

// Bits of byte 13 of the TCP header.
constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02;

// An IP packet of FLOW carrying PAYLOAD at sequence SEQ, with valid checksums.
std::vector<uint8_t> packet(const Flow& f, uint32_t seq, const std::vector<uint8_t>& payload, uint8_t flags = kAck) {
  // Everything starts as zero, which matters for the checksums: each is computed while its own
  // field still holds zero.
  size_t ip = f.v6 ? 40 : 20, l4 = f.udp ? 8 : 20 + f.options.size();
  std::vector<uint8_t> p(ip + l4 + payload.size(), 0);
  uint8_t proto = f.udp ? 17 : 6;
  if (f.v6) {
    p[0] = 0x60;
    // The IPv6 length leaves out the 40-byte header, while the IPv4 total length set below
    // includes its 20 bytes.
    put16(&p[4], l4 + payload.size());
    p[6] = proto, p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = 0x45;
    put16(&p[2], p.size());
    // The split test counts identifications up from this 777.
    put16(&p[4], 777);
    p[6] = 0x40, p[8] = 64, p[9] = proto;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  }
  uint8_t* t = &p[ip];
  put16(t, f.sport), put16(t + 2, 5201);
  if (f.udp) {
    put16(t + 4, l4 + payload.size());
  } else {
    put32(t + 4, seq), put32(t + 8, 999);
    // The header length goes in the upper four bits, in 4-byte words: 20 bytes give 5 and 0x50,
    // and 12 bytes of options give 32 / 4 = 8 and 0x80. Options that are not a multiple of 4 could
    // not be expressed.
    t[12] = uint8_t((l4 / 4) << 4), t[13] = flags;
    put16(t + 14, 512);
    std::copy(f.options.begin(), f.options.end(), t + 20);
  }
  std::copy(payload.begin(), payload.end(), t + l4);
  if (!f.v6) put16(&p[10], uint16_t(~referenceSum({p.begin(), p.begin() + 20})));
  std::vector<uint8_t> pseudo;
  if (f.v6) {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    // After the 32 bytes of addresses come a 32-bit length, whose upper half is left at zero,
    // three zero bytes and the protocol. IPv4 below has a different layout: 8 bytes of addresses,
    // a zero, the protocol and a 16-bit length.
    pseudo.insert(pseudo.end(), {0, 0, uint8_t((l4 + payload.size()) >> 8), uint8_t(l4 + payload.size()), 0, 0, 0, proto});
  } else {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, proto, uint8_t((l4 + payload.size()) >> 8), uint8_t(l4 + payload.size())});
  }
  std::vector<uint8_t> seg(p.begin() + long(ip), p.end());
  // The pseudo-header's sum is the starting value for the segment's. The segment was copied out
  // before this write, so its checksum field counts as zero.
  put16(t + (f.udp ? 6 : 16), uint16_t(~referenceSum(seg, referenceSum(pseudo))));
  return p;
}

// Whether the IPv4 header and the TCP or UDP checksum of a whole packet verify.
bool checksumsHold(const std::vector<uint8_t>& p) {
  bool v6 = p[0] >> 4 == 6;
  size_t ip = v6 ? 40 : 20;
  // The stored checksum is part of the summed bytes, so a correct header gives 0xffff and needs no
  // field cleared first.
  if (!v6 && referenceSum({p.begin(), p.begin() + 20}) != 0xffff) return false;
  uint8_t proto = v6 ? p[6] : p[9];
  // Taken from the vector's size and not from the IP length field, so the latter needs its own
  // check in the tests.
  size_t l4 = p.size() - ip;
  std::vector<uint8_t> pseudo;
  if (v6) {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, uint8_t(l4 >> 8), uint8_t(l4), 0, 0, 0, proto});
  } else {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, proto, uint8_t(l4 >> 8), uint8_t(l4)});
  }
  return referenceSum({p.begin() + long(ip), p.end()}, referenceSum(pseudo)) == 0xffff;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(r());
  return b;
}

// What the kernel hands over for a super-packet: the header of the first segment with the
// partial checksum, the whole payload, and a virtio-net header naming the segment size.
std::vector<uint8_t> superPacket(const Flow& f, const std::vector<uint8_t>& payload, uint16_t mss, uint8_t flags) {
  // The sequence starts at 1000, which the split test relies on when it works out each segment's
  // number.
  std::vector<uint8_t> p = packet(f, 1000, payload, flags);
  size_t ip = f.v6 ? 40 : 20, l4hdr = f.udp ? 8 : 20 + f.options.size();
  size_t field = ip + (f.udp ? 6 : 16);
  uint16_t partial = checksumFold(pseudoHeaderSum(p.data(), f.udp ? 17 : 6, p.size() - ip));
  // The folded sum is already in memory order, so it is copied as it is; put16 would swap its
  // bytes on a little-endian host.
  std::memcpy(&p[field], &partial, 2);
  VnetHeader h;
  h.flags = kNeedsChecksum;
  // UDP has one type for both IP versions; the version matters only for TCP.
  h.gsoType = f.udp ? kGsoUdpL4 : f.v6 ? kGsoTcp6 : kGsoTcp4;
  h.hdrLen = uint16_t(ip + l4hdr);
  h.gsoSize = mss;
  h.csumStart = uint16_t(ip);
  h.csumOffset = f.udp ? 6 : 16;
  std::vector<uint8_t> out(kVnetHeaderSize);
  h.write(out.data());
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Collects every segment that split() emits and, if OK is given, stores its result there. A
// refusal and an empty output are separate facts, so the tests for malformed reads check both.
std::vector<std::vector<uint8_t>> splitAll(const std::vector<uint8_t>& read, bool* ok = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> slot;
  // One buffer serves all segments: the first callback clears and lends it, the second copies LEN
  // bytes out. This depends on split() finishing a segment before it asks for room for the next.
  bool r = split(read.data(), read.size(), [&](size_t len) { return slot.assign(len, 0), slot.data(); },
                 [&](size_t len) { out.emplace_back(slot.begin(), slot.begin() + long(len)); });
  if (ok) *ok = r;
  return out;
}

TEST(Checksum, MatchesTheByteByByteSumForAnyLengthAndStart) {
  for (size_t len : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 1419u, 65535u}) {
    auto b = bytes(len, uint32_t(len));
    uint16_t folded = checksumFold(checksumAdd(0, b.data(), b.size()));
    uint8_t mem[2];
    // The folded value is in memory order, so its two bytes are read back one by one as a
    // big-endian word to compare with the reference on any host.
    std::memcpy(mem, &folded, 2);
    EXPECT_EQ(uint16_t(mem[0] << 8 | mem[1]), referenceSum(b)) << len;
  }
}

TEST(Checksum, CopyingWhileSummingGivesTheSameSumAndAnExactCopy) {
  // Lengths around the 32-byte steps and their tail, with words that carry often.
  for (size_t len : {0u, 1u, 63u, 64u, 65u, 95u, 1379u, 1380u, 65535u}) {
    auto b = bytes(len, uint32_t(len) * 31 + 1);
    for (size_t i = 0; i < len; i += 3) b[i] = 0xff;
    std::vector<uint8_t> copy(len + 1, 0xee);
    // A nonzero start shows that the sum continues from the given value. Both results are folded
    // before comparing, as different accumulators can stand for the same 16-bit sum.
    uint64_t acc = copyAndChecksum(copy.data(), b.data(), len, 0x1234);
    EXPECT_EQ(checksumFold(acc), checksumFold(checksumAdd(0x1234, b.data(), len))) << len;
    EXPECT_TRUE(std::equal(b.begin(), b.end(), copy.begin())) << len;
    EXPECT_EQ(copy[len], 0xee) << len;  // nothing written past the end
  }
}

TEST(Split, SuperPacketsBecomeSegmentsWithTheirOwnHeaders) {
  // The segment sizes make a full packet 1420 bytes, for example 20 + 20 + 1380 or 40 + 8 + 1372.
  // The last case uses 1379 instead, so its second segment starts at an odd payload offset.
  struct Case {
    const char* name;
    Flow flow;
    size_t payload;
    uint16_t mss;
  } cases[] = {
      {"tcp4", {}, 64000, 1380},
      {"tcp4 with timestamps", {false, false, 40000, {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9}}, 10000, 1368},
      {"tcp6", {true, false, 40000, {}}, 30000, 1360},
      {"udp4", {false, true, 40000, {}}, 5000, 1392},
      {"udp6 one segment", {true, true, 40000, {}}, 700, 1372},
      {"tcp4 exact multiple", {}, 4 * 1380, 1380},
      {"tcp4 odd segment size", {}, 5001, 1379},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = bytes(c.payload, 7);
    auto segs = splitAll(superPacket(c.flow, payload, c.mss, kAck | kPsh | kFin));
    size_t ip = c.flow.v6 ? 40 : 20, hdr = ip + (c.flow.udp ? 8 : 20 + c.flow.options.size());
    // Division rounded up: 64000 bytes at 1380 make 46 full segments and one of 520, 47 in all,
    // while 4 * 1380 makes exactly 4 with no empty one after them.
    ASSERT_EQ(segs.size(), (c.payload + c.mss - 1) / c.mss);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      EXPECT_TRUE(checksumsHold(s)) << i;
      size_t chunk = s.size() - hdr;
      EXPECT_EQ(chunk, i + 1 < segs.size() ? c.mss : c.payload - i * c.mss);
      if (c.flow.v6) {
        EXPECT_EQ(get16(&s[4]), s.size() - 40);
      } else {
        EXPECT_EQ(get16(&s[2]), s.size());
        EXPECT_EQ(get16(&s[4]), 777 + i);  // a fresh identification per segment
      }
      if (!c.flow.udp) {
        // The third segment of the first case must start at 1000 + 2 * 1380 = 3760.
        EXPECT_EQ(get32(&s[ip + 4]), 1000 + i * c.mss);
        uint8_t flags = s[ip + 13];
        // The push and FIN of the super-packet may appear only on its last segment; an earlier FIN
        // would announce the end of the stream with data still to come.
        EXPECT_EQ(flags, i + 1 < segs.size() ? kAck : kAck | kPsh | kFin);
        EXPECT_TRUE(std::equal(c.flow.options.begin(), c.flow.options.end(), s.begin() + long(ip) + 20));
      } else {
        EXPECT_EQ(get16(&s[ip + 4]), 8 + chunk);
      }
      joined.insert(joined.end(), s.begin() + long(hdr), s.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(Split, PlainPacketsGetTheirChecksumCompletedAndMalformedReadsAreRefused) {
  Flow f;
  auto whole = packet(f, 5, bytes(300, 3), kAck);
  auto partial = whole;
  // 20 is the IPv4 header, so the length is TCP's alone, and the checksum field sits at 20 + 16 =
  // 36.
  uint16_t sum = checksumFold(pseudoHeaderSum(partial.data(), 6, partial.size() - 20));
  std::memcpy(&partial[36], &sum, 2);
  VnetHeader h;
  h.flags = kNeedsChecksum;
  h.csumStart = 20;
  h.csumOffset = 16;
  std::vector<uint8_t> read(kVnetHeaderSize);
  h.write(read.data());
  read.insert(read.end(), partial.begin(), partial.end());
  auto out = splitAll(read);
  ASSERT_EQ(out.size(), 1u);
  // Completing the partial sum must restore, byte for byte, the packet that was built with a full
  // checksum.
  EXPECT_EQ(out[0], whole);

  auto bad = superPacket(f, bytes(5000, 1), 1380, kAck);
  bad[4] = bad[5] = 0;  // segment size 0
  bool ok = true;
  EXPECT_TRUE(splitAll(bad, &ok).empty());
  EXPECT_FALSE(ok);
  bad = superPacket(f, bytes(5000, 1), 1380, kAck);
  bad[6] = 90;  // the transport header would start past the IP header
  EXPECT_TRUE(splitAll(bad, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(splitAll(std::vector<uint8_t>(5, 0), &ok).empty());
  EXPECT_FALSE(ok);
}

// Runs the coalescer over PACKETS; each write comes back as its header and its bytes.
struct Written {
  VnetHeader h;
  std::vector<uint8_t> bytes;
};
// PACKETS is taken by value so that the bytes the refs point at stay alive and in place for the
// whole run.
std::vector<Written> coalesce(std::vector<std::vector<uint8_t>> packets) {
  std::vector<PacketRef> refs;
  for (auto& p : packets) refs.push_back({p.data(), p.size()});
  std::vector<Written> out;
  Coalescer c;
  c.run(refs, [&](std::span<const PacketRef> pieces) {
    Written w{VnetHeader::read(pieces[0].data), {}};
    // Piece 0 is the virtio-net header; the packet is the rest, in order, and is copied here while
    // the callback still has the pieces.
    for (size_t i = 1; i < pieces.size(); ++i) w.bytes.insert(w.bytes.end(), pieces[i].data, pieces[i].data + pieces[i].len);
    out.push_back(std::move(w));
  });
  return out;
}

TEST(Coalesce, SegmentsOfOneFlowBecomeOneSuperPacket) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    Flow f{v6, false, 40000, {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9}};
    auto payload = bytes(1368 * 10 + 500, 9);
    // A round trip: 1368 * 10 + 500 bytes split into eleven segments that must come back as one
    // write. Only the eleventh carries the push, so nothing ends the group early.
    auto segs = splitAll(superPacket(f, payload, 1368, kAck | kPsh));
    auto out = coalesce(segs);
    ASSERT_EQ(out.size(), 1u);
    const auto& w = out[0];
    size_t ip = v6 ? 40 : 20, hdr = ip + 32;
    EXPECT_EQ(w.h.flags, kNeedsChecksum);
    EXPECT_EQ(w.h.gsoType, v6 ? kGsoTcp6 : kGsoTcp4);
    EXPECT_EQ(w.h.gsoSize, 1368);
    EXPECT_EQ(w.h.hdrLen, hdr);
    EXPECT_EQ(w.h.csumStart, ip);
    EXPECT_EQ(w.h.csumOffset, 16);
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin() + long(hdr), w.bytes.end()), payload);
    EXPECT_EQ(w.bytes[ip + 13], kAck | kPsh);  // the push of the last segment
    if (v6) {
      EXPECT_EQ(get16(&w.bytes[4]), w.bytes.size() - 40);
    } else {
      EXPECT_EQ(get16(&w.bytes[2]), w.bytes.size());
      EXPECT_EQ(referenceSum({w.bytes.begin(), w.bytes.begin() + 20}), 0xffff);
    }
    // The transport checksum field holds the pseudo-header's partial sum, as the kernel expects.
    uint16_t field;
    std::memcpy(&field, &w.bytes[ip + 16], 2);
    EXPECT_EQ(field, checksumFold(pseudoHeaderSum(w.bytes.data(), 6, w.bytes.size() - ip)));
  }
}

TEST(Coalesce, OnlyWhatContinuesAFlowJoinsAndEveryFlowKeepsItsOrder) {
  Flow f, g{false, false, 40001, {}};
  auto seg = [&](const Flow& fl, uint32_t seq, size_t len, uint8_t flags = kAck) {
    return packet(fl, seq, bytes(len, seq), flags);
  };
  // Each write: how many packets it joins, and the flow (source port) and sequence it starts at.
  struct Write {
    size_t count;
    uint16_t sport;
    uint32_t seq;
  };
  // Writes are listed in the order their first packets arrived, as the interleaved flows show. A
  // shorter segment still joins, since the last one of a super-packet may be short, but nothing
  // can follow it: 0 and 100 form one write and 150 starts another.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<Write> writes;
  } cases[] = {
      {"a gap in the sequence", {seg(f, 0, 100), seg(f, 100, 100), seg(f, 300, 100)}, {{2, 40000, 0}, {1, 40000, 300}}},
      {"two flows interleaved",
       {seg(f, 0, 100), seg(g, 0, 100), seg(f, 100, 100), seg(g, 100, 100)},
       {{2, 40000, 0}, {2, 40001, 0}}},
      {"a SYN never joins", {seg(f, 0, 100, kSyn | kAck), seg(f, 100, 100)}, {{1, 40000, 0}, {1, 40000, 100}}},
      {"a pure acknowledgement ends the group",
       {seg(f, 0, 100), seg(f, 100, 0), seg(f, 100, 100)},
       {{1, 40000, 0}, {1, 40000, 100}, {1, 40000, 100}}},
      {"a short segment ends the group",
       {seg(f, 0, 100), seg(f, 100, 50), seg(f, 150, 100)},
       {{2, 40000, 0}, {1, 40000, 150}}},
      {"a push ends the group", {seg(f, 0, 100, kAck | kPsh), seg(f, 100, 100)}, {{1, 40000, 0}, {1, 40000, 100}}},
      {"a FIN stays alone", {seg(f, 0, 100), seg(f, 100, 100, kAck | kFin)}, {{1, 40000, 0}, {1, 40000, 100}}},
      {"different options never join",
       {seg(f, 0, 100), seg({false, false, 40000, {1, 1, 1, 1}}, 100, 100)},
       {{1, 40000, 0}, {1, 40000, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = coalesce(c.packets);
    ASSERT_EQ(out.size(), c.writes.size());
    for (size_t i = 0; i < out.size(); ++i) {
      // Only one or more than one is told apart here; the exact count follows from the number of
      // writes and where each starts.
      EXPECT_EQ(out[i].h.gsoType == kGsoNone, c.writes[i].count == 1) << i;
      if (c.writes[i].count == 1) {
        // A packet written alone keeps its complete checksum, so the header asks for no further
        // work on it.
        EXPECT_EQ(out[i].h.flags, kDataValid);
      }
      // All cases are IPv4 without IP options, so the TCP header begins at 20 and its sequence
      // number at 24.
      EXPECT_EQ(get16(&out[i].bytes[20]), c.writes[i].sport) << i;
      EXPECT_EQ(get32(&out[i].bytes[24]), c.writes[i].seq) << i;
      size_t ipLen = get16(&out[i].bytes[2]);
      EXPECT_EQ(ipLen, out[i].bytes.size());
    }
  }
}

}  // namespace
}  // namespace wg::offload
