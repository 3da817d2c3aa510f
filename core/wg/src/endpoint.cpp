/*
 * Converts endpoints and bare addresses to and from text, leaving the address syntax itself to
 * inet_pton and inet_ntop. Endpoint::parse splits host from port, checks the port, then gives the
 * host to parseAddress, whose result of 4 or 6 becomes the family; toString goes back through
 * formatAddress. Bad input yields 0, nullopt or an empty string.
 */
#include "endpoint.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <charconv>

namespace wg {

int parseAddress(std::string_view text, uint8_t out[16]) {
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return 0;
  // inet_pton wants a terminated string, which a string_view does not promise.
  text.copy(buf, text.size());
  buf[text.size()] = 0;
  if (inet_pton(AF_INET, buf, out) == 1) return 4;
  if (inet_pton(AF_INET6, buf, out) == 1) return 6;
  return 0;
}

std::string formatAddress(int family, const uint8_t* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr, buf, sizeof buf);
  return buf;
}

std::string Endpoint::toString() const {
  if (!valid()) return {};
  std::string host = formatAddress(family, addr);
  if (family == 6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // In "[fd00::1]:51820" close is 8: the host is the 7 characters from 1, the port starts at 10.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  Endpoint ep;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing characters, as in "80x".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return std::nullopt;
  int fam = parseAddress(host, ep.addr);
  if (fam == 0) return std::nullopt;
  // A zone index ("fe80::1%eth0") is refused by inet_pton already, which keeps this simple.
  ep.family = uint8_t(fam);
  ep.port = uint16_t(value);
  return ep;
}

}  // namespace wg
