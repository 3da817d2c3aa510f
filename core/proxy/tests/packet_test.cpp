// What the inbound reads from the adapter's packets, and the UDP packets it writes back.
#include "packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace proxy::packet {
namespace {

// Writes IPv4 and IPv6 packets byte by byte and checks how parse() classifies them, which
// endpoints and payload it reports, and that damaged lengths turn into Kind::other. The opposite
// direction is covered by running buildUdp() output back through parse() and summing its checksums
// with a separate fold(). ep() takes the parsed address without looking at the status, so it must
// be given valid address literals.
Endpoint ep(const char* addr, uint16_t port) { return {platform::parseAddress(addr).value, port}; }

// A packet as the kernel writes it: IP header, optional IPv6 extension header, TCP or UDP.
std::vector<uint8_t> make(const Endpoint& src, const Endpoint& dst, uint8_t proto, uint8_t tcpFlags = 0x02,
                          bool hopByHop = false, uint16_t fragment = 0) {
  const bool v4 = src.addr.v4();
  // A bare 20-byte TCP header, or an 8-byte UDP header with three bytes of payload. Every protocol
  // other than 6 gets the UDP layout, the ICMP case included. Checksums stay zero, and the tests
  // expect such packets to parse all the same.
  std::vector<uint8_t> l4(proto == 6 ? 20 : 8 + 3, 0);
  l4[0] = uint8_t(src.port >> 8), l4[1] = uint8_t(src.port), l4[2] = uint8_t(dst.port >> 8), l4[3] = uint8_t(dst.port);
  if (proto == 6) {
    l4[12] = 5 << 4;
    l4[13] = tcpFlags;
  } else {
    l4[5] = uint8_t(l4.size());
    std::memcpy(l4.data() + 8, "abc", 3);
  }
  std::vector<uint8_t> p;
  if (v4) {
    p.assign(20, 0);
    p[0] = 0x45;
    size_t total = 20 + l4.size();
    p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
    // The flags and fragment offset word: 0x2000 is "more fragments" at offset 0, while 0x0010 is
    // offset 16 in units of 8 bytes, so 128 bytes in.
    p[6] = uint8_t(fragment >> 8), p[7] = uint8_t(fragment);
    p[8] = 64, p[9] = proto;
    std::memcpy(&p[12], src.addr.bytes.data(), 4);
    std::memcpy(&p[16], dst.addr.bytes.data(), 4);
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    // IPv6 counts extension headers as payload: 8 + 11 = 19 for UDP behind a hop-by-hop header.
    size_t payload = l4.size() + (hopByHop ? 8 : 0);
    p[4] = uint8_t(payload >> 8), p[5] = uint8_t(payload);
    // Next header 0 announces the hop-by-hop header, and the real protocol moves into that
    // header's first byte.
    p[6] = hopByHop ? 0 : proto, p[7] = 64;
    std::memcpy(&p[8], src.addr.bytes.data(), 16);
    std::memcpy(&p[24], dst.addr.bytes.data(), 16);
    // Length 0 means 8 bytes in all; the rest is one padding option with four bytes of data.
    if (hopByHop) p.insert(p.end(), {proto, 0, 1, 4, 0, 0, 0, 0});
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// Ones' complement sum with an odd last byte taken as a high half; acc carries in the pseudo
// header. A region that includes its correct checksum gives 0xFFFF.
uint16_t fold(const uint8_t* p, size_t n, uint32_t acc) {
  for (; n > 1; p += 2, n -= 2) acc += uint32_t(p[0] << 8 | p[1]);
  if (n) acc += uint32_t(p[0] << 8);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(acc);
}

TEST(Packet, ParsesWhatTheInboundCarriesAndNothingElse) {
  const Endpoint c4 = ep("10.8.0.2", 40000), s4 = ep("93.184.216.34", 443);
  const Endpoint c6 = ep("fd00::2", 40000), s6 = ep("2001:db8::5", 53);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Kind kind;
    // True only for a SYN without ACK: flags 0x02 set it, 0x12 and 0x10 do not.
    bool syn = false;
  } cases[] = {
      {"IPv4 SYN", make(c4, s4, 6), Kind::tcp, true},
      {"IPv4 ACK", make(c4, s4, 6, 0x10), Kind::tcp, false},
      {"IPv4 SYN-ACK is no new connection", make(c4, s4, 6, 0x12), Kind::tcp, false},
      {"IPv4 UDP", make(c4, s4, 17), Kind::udp},
      {"IPv6 TCP", make(c6, s6, 6), Kind::tcp, true},
      {"IPv6 UDP behind a hop-by-hop header", make(c6, s6, 17, 0, true), Kind::udp},
      {"IPv4 first fragment", make(c4, s4, 17, 0, false, 0x2000), Kind::other},
      {"IPv4 later fragment", make(c4, s4, 17, 0, false, 0x0010), Kind::other},
      {"ICMP", make(c4, s4, 1), Kind::other},
      {"empty", {}, Kind::other},
      {"version 5", {0x50, 0, 0, 0}, Kind::other},
  };
  for (const auto& c : cases) {
    // An empty vector may give a null pointer, so the length has to be judged before any byte is
    // read.
    Parsed p = parse(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(p.kind, c.kind) << c.what;
    // The endpoints and payload are checked only for packets that are carried.
    if (p.kind == Kind::other) continue;
    EXPECT_EQ(p.syn, c.syn) << c.what;
    const bool v4 = c.bytes[0] >> 4 == 4;
    EXPECT_EQ(p.src, v4 ? c4 : c6) << c.what;
    EXPECT_EQ(p.dst, v4 ? s4 : s6) << c.what;
    if (p.kind == Kind::udp) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.payload), p.payloadLen), "abc");
    }
  }
}

TEST(Packet, TruncatedOrInconsistentLengthsAreRejected) {
  const auto good = make(ep("10.8.0.2", 1), ep("10.0.0.1", 2), 17);
  // The packet is 31 bytes long and says so in its header, so each shorter length from 0 to 30
  // contradicts it.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_EQ(parse(good.data(), cut).kind, Kind::other) << "cut at " << cut;

  auto badIhl = good;
  // A header length of 4 words is 16 bytes, below the IPv4 minimum of 20.
  badIhl[0] = 0x44;
  EXPECT_EQ(parse(badIhl.data(), badIhl.size()).kind, Kind::other);
  auto udpTooLong = good;
  // The UDP header now claims 200 bytes where 11 are present.
  udpTooLong[20 + 5] = 200;
  EXPECT_EQ(parse(udpTooLong.data(), udpTooLong.size()).kind, Kind::other);
  auto tcp = make(ep("10.8.0.2", 1), ep("10.0.0.1", 2), 6);
  tcp[20 + 12] = 15 << 4;  // a data offset past the packet's end
  EXPECT_EQ(parse(tcp.data(), tcp.size()).kind, Kind::other);
}

TEST(Packet, BuiltUdpPacketsParseBackWithValidChecksums) {
  const std::string payload = "a datagram of odd length";
  for (auto [src, dst] : {std::pair{ep("93.184.216.34", 53), ep("10.8.0.2", 40000)},
                          std::pair{ep("2001:db8::5", 53), ep("fd00::2", 40000)}}) {
    uint8_t buf[256];
    size_t n = buildUdp(buf, sizeof buf, src, dst, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 7);
    const bool v4 = src.addr.v4();
    // The returned size has to be exact, since it is what parse() and both sums below work on.
    ASSERT_EQ(n, payload.size() + (v4 ? kUdpOverhead4 : kUdpOverhead6));
    Parsed p = parse(buf, n);
    ASSERT_EQ(p.kind, Kind::udp);
    EXPECT_EQ(p.src, src);
    EXPECT_EQ(p.dst, dst);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.payload), p.payloadLen), payload);

    const size_t ip = v4 ? 20 : 40, alen = v4 ? 4 : 16;
    if (v4) {
      EXPECT_EQ(fold(buf, 20, 0), 0xFFFF) << "IPv4 header checksum";
    }
    // Protocol 17 and the UDP length complete the pseudo header; 2 * alen spans both addresses,
    // which lie next to each other in either family.
    uint32_t pseudo = fold(buf + (v4 ? 12 : 8), 2 * alen, 0) + 17 + uint32_t(n - ip);
    EXPECT_EQ(fold(buf + ip, n - ip, pseudo), 0xFFFF) << "UDP checksum";
  }
  uint8_t small[30];
  // The 24-byte payload alone would fit into 30 bytes, but not with the IPv4 and UDP headers: 52
  // are needed. The answer is 0, not a shortened packet.
  EXPECT_EQ(buildUdp(small, sizeof small, ep("10.0.0.1", 1), ep("10.0.0.2", 2),
                     reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 1),
            0u);
  // Source and destination of different families cannot share one IP header.
  EXPECT_EQ(buildUdp(small, sizeof small, ep("10.0.0.1", 1), ep("fd00::2", 2), nullptr, 0, 1), 0u);
}

}  // namespace
}  // namespace proxy::packet
