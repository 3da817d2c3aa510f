// Text forms of IP addresses through the system's own parser and printer (the C library's,
// Winsock's), so that what we accept is exactly what the rest of the system accepts.
#include "platform/ip.h"
#include "sockets.h"

namespace platform {

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (family == 6) inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

quarlo::Result<IpAddress> parseAddress(std::string_view text) {
  std::string s(text);
  IpAddress a;
  // The system's parser reads only up to a NUL; what follows it must not pass unseen.
  if (text.find('\0') != std::string_view::npos) return quarlo::Error("неверный IP-адрес \"" + s + "\"");
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = 4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = 6;
    return a;
  }
  return quarlo::Error("неверный IP-адрес \"" + s + "\"");
}

}  // namespace platform
