#pragma once
// Big-endian fields and the Internet checksum, as the packet code reads and writes them.
#include <cstddef>
#include <cstdint>

namespace proxy::wire {

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The ones' complement sum of len bytes added to acc, not yet folded.
inline uint32_t sum(const uint8_t* p, size_t len, uint32_t acc) {
  for (; len > 1; p += 2, len -= 2) acc += get16(p);
  if (len) acc += uint32_t(p[0]) << 8;
  return acc;
}

// acc folded to 16 bits; the checksum field takes its complement.
inline uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(acc);
}

}  // namespace proxy::wire
