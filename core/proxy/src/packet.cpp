/*
 * Reads endpoints and UDP payloads out of raw IP packets, and builds UDP packets for the way back.
 * parse picks the family by the version nibble, parse4 or parse6 checks the lengths and finds the
 * transport header, and transport fills in the rest. A failed check at any stage returns a default
 * Parsed, whose kind is other. The payload pointer reaches into the caller's buffer and lasts no
 * longer than that.
 */
#include "packet.h"

#include <cstring>

namespace proxy::packet {
namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOptions = 60;
constexpr uint8_t kSyn = 0x02, kAck = 0x10;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

platform::IpAddress address(int family, const uint8_t* p) {
  platform::IpAddress a;
  a.family = family;
  std::memcpy(a.bytes.data(), p, family == 4 ? 4 : 16);
  return a;
}

// The transport header at p (avail bytes, the IP payload), for either family.
Parsed transport(uint8_t proto, const uint8_t* p, size_t avail, Parsed out) {
  if (proto == kTcp) {
    if (avail < 20) return {};
    // Counted in 4-byte words: 5 means 20 bytes, and 15, the largest, means 60.
    size_t offset = size_t(p[12] >> 4) * 4;
    if (offset < 20 || offset > avail) return {};
    out.kind = Kind::tcp;
    out.src.port = get16(p);
    out.dst.port = get16(p + 2);
    out.syn = (p[13] & (kSyn | kAck)) == kSyn;
    return out;
  }
  if (proto == kUdp) {
    if (avail < 8) return {};
    // The datagram's own length decides, so IP payload bytes after it are left out.
    size_t udpLen = get16(p + 4);
    if (udpLen < 8 || udpLen > avail) return {};
    out.kind = Kind::udp;
    out.src.port = get16(p);
    out.dst.port = get16(p + 2);
    out.payload = p + 8;
    out.payloadLen = udpLen - 8;
    return out;
  }
  return {};
}

Parsed parse4(const uint8_t* p, size_t len) {
  if (len < 20) return {};
  size_t ihl = size_t(p[0] & 0x0F) * 4;
  size_t total = get16(p + 2);
  // Bytes past total are ignored, and total - ihl below cannot wrap.
  if (ihl < 20 || total < ihl || total > len) return {};
  // More fragments, or not the first one: the inbound carries whole datagrams only.
  if ((get16(p + 6) & 0x3FFF) != 0) return {};
  Parsed out;
  out.src.addr = address(4, p + 12);
  out.dst.addr = address(4, p + 16);
  return transport(p[9], p + ihl, total - ihl, out);
}

Parsed parse6(const uint8_t* p, size_t len) {
  if (len < 40) return {};
  size_t total = 40 + size_t(get16(p + 4));
  if (total > len) return {};
  Parsed out;
  out.src.addr = address(6, p + 8);
  out.dst.addr = address(6, p + 24);
  uint8_t next = p[6];
  size_t off = 40;
  // A few extension headers may stand before the transport header; a fragment header
  // means a fragment, which the inbound does not carry.
  for (int hops = 0; hops < 8; ++hops) {
    // After eight extension headers the loop gives up with next still naming one, which transport
    // turns down as an unknown protocol.
    if (next != kHopByHop && next != kRouting && next != kDestOptions) break;
    if (off + 8 > total) return {};
    // In units of 8 bytes, the first not counted: 0 means 8 bytes, 2 means 24.
    size_t extLen = (size_t(p[off + 1]) + 1) * 8;
    if (off + extLen > total) return {};
    next = p[off];
    off += extLen;
  }
  if (next == kFragment) return {};
  return transport(next, p + off, total - off, out);
}

// acc lets several stretches be summed as one. A stretch of odd length has to come last, since its
// final byte is padded to a full word.
uint32_t sum(const uint8_t* p, size_t len, uint32_t acc) {
  for (; len > 1; p += 2, len -= 2) acc += get16(p);
  if (len) acc += uint32_t(p[0]) << 8;
  return acc;
}

// One carry can cause another, hence the loop: 0x1FFFF becomes 0x10000, then 1. The result is
// already complemented and can be stored as it is.
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(~acc);
}

}  // namespace

Parsed parse(const uint8_t* packet, size_t len) {
  if (len < 1) return {};
  switch (packet[0] >> 4) {
    case 4: return parse4(packet, len);
    case 6: return parse6(packet, len);
    default: return {};
  }
}

size_t buildUdp(uint8_t* out, size_t cap, const Endpoint& src, const Endpoint& dst, const uint8_t* payload,
                size_t len, uint16_t ident) {
  const bool v4 = src.addr.v4();
  if (src.addr.family != dst.addr.family || (!v4 && !src.addr.v6())) return 0;
  const size_t ipLen = v4 ? 20 : 40;
  const size_t udpLen = 8 + len;
  const size_t total = ipLen + udpLen;
  // The IPv4 length field counts its header and the IPv6 one does not, so the largest payload is
  // 65507 bytes for IPv4 and 65527 for IPv6.
  if (total > cap || udpLen > 0xFFFF || (v4 && total > 0xFFFF)) return 0;
  const size_t addrLen = v4 ? 4 : 16;

  uint8_t* ip = out;
  // Also clears the IPv4 checksum field, which must be zero while the header is summed.
  std::memset(ip, 0, ipLen);
  if (v4) {
    ip[0] = 0x45;
    put16(ip + 2, uint16_t(total));
    put16(ip + 4, ident);
    put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = kUdp;
    std::memcpy(ip + 12, src.addr.bytes.data(), 4);
    std::memcpy(ip + 16, dst.addr.bytes.data(), 4);
    put16(ip + 10, fold(sum(ip, 20, 0)));
  } else {
    ip[0] = 0x60;
    put16(ip + 4, uint16_t(udpLen));
    ip[6] = kUdp;
    ip[7] = 64;
    std::memcpy(ip + 8, src.addr.bytes.data(), 16);
    std::memcpy(ip + 24, dst.addr.bytes.data(), 16);
  }

  uint8_t* udp = out + ipLen;
  put16(udp, src.port);
  put16(udp + 2, dst.port);
  put16(udp + 4, uint16_t(udpLen));
  // The memset above stopped at the IP header, so this field may hold old bytes that would spoil
  // the sum.
  put16(udp + 6, 0);
  std::memcpy(udp + 8, payload, len);

  // The pseudo header: both addresses, the protocol and the UDP length.
  uint32_t acc = sum(src.addr.bytes.data(), addrLen, 0);
  acc = sum(dst.addr.bytes.data(), addrLen, acc);
  acc += kUdp + uint32_t(udpLen);
  uint16_t check = fold(sum(udp, udpLen, acc));
  // In UDP a zero checksum means none was computed; 0xFFFF is the same value in ones' complement.
  put16(udp + 6, check == 0 ? 0xFFFF : check);
  return total;
}

}  // namespace proxy::packet
