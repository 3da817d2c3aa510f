// A packet as the adapter hands it over: parsed as the inbound does, a UDP datagram built back
// from what was parsed, and its first bytes read by the sniffers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "packet.h"
#include "sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  proxy::packet::Parsed p = proxy::packet::parse(data, size);
  if (p.kind == proxy::packet::Kind::udp) {
    if (p.payload < data || p.payload + p.payloadLen > data + size) __builtin_trap();
    static uint8_t out[0x10000 + 64];
    size_t n = proxy::packet::buildUdp(out, sizeof out, p.dst, p.src, p.payload, p.payloadLen, 1);
    if (n) {
      proxy::packet::Parsed back = proxy::packet::parse(out, n);
      if (back.kind != proxy::packet::Kind::udp || back.payloadLen != p.payloadLen ||
          std::memcmp(back.payload, p.payload, p.payloadLen) != 0 || !(back.src == p.dst))
        __builtin_trap();
    }
  }
  (void)proxy::sniff::http(data, size);
  (void)proxy::sniff::tls(data, size);
  return 0;
}
