#pragma once
// The IP packets of the adapter: what the inbound reads from them before anything else looks
// at them, and the UDP packets it writes back. Everything here treats its input as hostile.
#include <cstddef>
#include <cstdint>

#include "platform/ip.h"

namespace proxy::packet {

struct Endpoint {
  platform::IpAddress addr;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

enum class Kind { other, tcp, udp };

struct Parsed {
  Kind kind = Kind::other;  // other: malformed, a fragment, or a protocol the inbound does not carry
  Endpoint src, dst;
  bool syn = false;         // TCP: a SYN without ACK, the first packet of a connection
  const uint8_t* payload = nullptr;  // UDP: the datagram
  size_t payloadLen = 0;
};

Parsed parse(const uint8_t* packet, size_t len);

// IPv4 header plus UDP header, or IPv6 header plus UDP header.
inline constexpr size_t kUdpOverhead4 = 28;
inline constexpr size_t kUdpOverhead6 = 48;

// Writes an IP packet carrying one UDP datagram from src to dst (one family for both) into
// out, checksums filled in; its length, or 0 when it does not fit in cap. ident is the IPv4
// identification field.
size_t buildUdp(uint8_t* out, size_t cap, const Endpoint& src, const Endpoint& dst, const uint8_t* payload,
                size_t len, uint16_t ident);

}  // namespace proxy::packet
