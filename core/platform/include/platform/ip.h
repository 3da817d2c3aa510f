#pragma once
// IP addresses and prefixes as plain values, shared by the tunnel code and the network backends.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarlo/error.h"

namespace platform {

struct IpAddress {
  int family = 0;  // 4, 6, or 0 for "no address"
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  bool v4() const { return family == 4; }
  bool v6() const { return family == 6; }
  bool unset() const { return family == 0; }
  int bitLength() const { return family == 4 ? 32 : 128; }
  bool operator==(const IpAddress&) const = default;

  static IpAddress zero(int family) { IpAddress a; a.family = family; return a; }
  // ::ffff:a.b.c.d becomes a.b.c.d; anything else is returned as it is.
  IpAddress unmapped() const;
  std::string text() const;
};

struct IpPrefix {
  IpAddress addr;
  int bits = 0;

  bool operator==(const IpPrefix&) const = default;
  // The same prefix with the host bits cleared (10.0.0.7/24 -> 10.0.0.0/24).
  IpPrefix masked() const;
  std::string text() const;  // "address/bits"
};

quarlo::Result<IpAddress> parseAddress(std::string_view text);
// "address/bits"; the host bits are kept as written.
quarlo::Result<IpPrefix> parsePrefix(std::string_view text);

}  // namespace platform
