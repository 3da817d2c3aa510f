#pragma once
// A peer's UDP address, portable: the family, the address bytes and the port. The socket
// backends convert it to and from their own address structures.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace wg {

struct Endpoint {
  uint8_t family = 0;  // 0 none, 4 or 6
  uint8_t addr[16]{};  // IPv4 uses the first four bytes
  uint16_t port = 0;

  bool valid() const { return family != 0; }
  size_t addrLen() const { return family == 4 ? 4 : 16; }
  bool operator==(const Endpoint& o) const {
    return family == o.family && port == o.port && std::memcmp(addr, o.addr, addrLen()) == 0;
  }
  // "1.2.3.4:51820" or "[fd00::1]:51820".
  std::string toString() const;
  // Parses the form above; a host name is no endpoint here (the caller resolves names).
  static std::optional<Endpoint> parse(std::string_view text);
};

// Parses a bare IPv4 or IPv6 address into 4 or 16 bytes; returns the family or 0.
int parseAddress(std::string_view text, uint8_t out[16]);
std::string formatAddress(int family, const uint8_t* addr);

}  // namespace wg
