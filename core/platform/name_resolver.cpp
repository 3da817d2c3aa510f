// The system resolver through getaddrinfo, on both platforms.
#include "platform/name_resolver.h"

#include <cstring>

#include "sockets.h"

namespace platform {

quarlo::Result<std::vector<IpAddress>> resolveHost(const std::string& host) {
  if (!socketsReady()) return quarlo::Error("lookup " + host + ": сеть недоступна");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return quarlo::Error("lookup " + host + ": " + gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      a.family = 4;
      // The bytes are copied in network order, as they stand in the socket address. IPv4 fills
      // only the first four.
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.family = 6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeaddrinfo(list);
  // The lookup can succeed and still give no IPv4 or IPv6 address. That counts as an error, so a
  // successful result is never empty.
  if (out.empty()) return quarlo::Error("lookup " + host + ": no address");
  return out;
}

}  // namespace platform
