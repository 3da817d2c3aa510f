#include "udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "wire.h"

namespace fallback_server {
namespace {

void put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

}  // namespace

std::unique_ptr<UdpRelay> UdpRelay::framed(const std::string& host, uint16_t port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return nullptr;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, 0);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd < 0 ? nullptr : std::unique_ptr<UdpRelay>(new UdpRelay(fd, false));
}

std::unique_ptr<UdpRelay> UdpRelay::xudp() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  return std::unique_ptr<UdpRelay>(new UdpRelay(fd, true));
}

UdpRelay::~UdpRelay() { close(fd_); }

void UdpRelay::feed(View data) {
  pending_.insert(pending_.end(), data.begin(), data.end());
  size_t at = 0;
  for (;;) {
    const uint8_t* f = pending_.data() + at;
    const size_t left = pending_.size() - at;
    if (!xudp_) {
      if (left < 2 || left < 2 + size_t(proxy::wire::get16(f))) break;
      const size_t n = proxy::wire::get16(f);
      send(fd_, f + 2, n, 0);
      at += 2 + n;
      continue;
    }
    // meta_len, session, status, option, [network, port, address, [global id]], [len, data]
    if (left < 2) break;
    const size_t meta = proxy::wire::get16(f);
    if (meta < 4 || left < 2 + meta) break;
    const uint8_t status = f[4], option = f[5];
    size_t body = 2 + meta, len = 0;
    if (option & 1) {
      if (left < body + 2) break;
      len = proxy::wire::get16(f + body);
      if (left < body + 2 + len) break;
      body += 2;
    }
    if ((status == 1 || status == 2) && meta >= 5 + 3 && f[6] == 2) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(proxy::wire::get16(f + 7));
      if (f[9] == 1 && meta >= 5 + 3 + 4) {
        to.sin6_addr.s6_addr[10] = to.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&to.sin6_addr.s6_addr[12], f + 10, 4);
        dest_ = to;
      } else if (f[9] == 3 && meta >= 5 + 3 + 16) {
        std::memcpy(&to.sin6_addr, f + 10, 16);
        dest_ = to;
      }
    }
    if (len && dest_.sin6_family) sendto(fd_, f + body, len, 0, reinterpret_cast<sockaddr*>(&dest_), sizeof dest_);
    at += body + len;
  }
  pending_.erase(pending_.begin(), pending_.begin() + long(at));
}

bool UdpRelay::receive(Bytes& framed) {
  uint8_t buf[8192];
  sockaddr_in6 from{};
  socklen_t fl = sizeof from;
  const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return false;
  framed.clear();
  if (xudp_) {
    Bytes meta = {0, 0, 2, 1, 2, uint8_t(ntohs(from.sin6_port) >> 8), uint8_t(ntohs(from.sin6_port))};
    const uint8_t* a = from.sin6_addr.s6_addr;
    const bool v4 = std::all_of(a, a + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xff && a[11] == 0xff;
    meta.push_back(v4 ? 1 : 3);
    meta.insert(meta.end(), v4 ? a + 12 : a, a + 16);
    put16(framed, meta.size());
    framed.insert(framed.end(), meta.begin(), meta.end());
  }
  put16(framed, size_t(n));
  framed.insert(framed.end(), buf, buf + n);
  return true;
}

}  // namespace fallback_server
