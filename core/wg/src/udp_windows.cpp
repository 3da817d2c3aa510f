// The bind on Windows: one Winsock UDP socket per family (IPv6 only on its own, so both can
// hold the port), a reader thread each that fills batches with the datagrams waiting, and
// plain sends. A reader waits at most 100 ms for a datagram before it looks whether the bind
// is closing, so close() ends it without closing a socket a sender may still hold.
// Send and receive coalescing (UDP_SEND_MSG_SIZE, UDP_RECV_MAX_COALESCED_SIZE) are not used:
// Wine refuses both and a datagram at a time is what every Windows takes.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mswsock.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "io.h"
#include "thread_name.h"

namespace wg {
namespace {

constexpr size_t kMostDatagram = 65535;
constexpr int kBufferBytes = 7 << 20;

quarlo::Error wsaError(const std::string& what, int code = WSAGetLastError()) {
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0, text,
                 sizeof text, nullptr);
  std::string t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return quarlo::Error(what + ": " + t, code);
}

bool winsockStarted() {
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

Endpoint endpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    e.family = 4;
    std::memcpy(e.addr, &sa->sin_addr, 4);
    e.port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.family = 6;
    std::memcpy(e.addr, &sa->sin6_addr, 16);
    e.port = ntohs(sa->sin6_port);
  }
  return e;
}

class UdpBind : public Bind {
 public:
  ~UdpBind() override {
    close();
    // Sockets close only here, when no sender can still hold this bind.
    closeSockets();
  }

  quarlo::Result<uint16_t> open(uint16_t port, uint32_t, BatchPool& pool, Receive onDatagrams) override {
    if (!winsockStarted()) return quarlo::Error("Winsock не запустился");
    quarlo::Error last;
    // With port 0 the IPv6 socket may find the IPv4 one's port taken; try a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
      closeSockets();
      uint16_t bound = port;
      if (auto e = openSocket(AF_INET, bound, v4_)) return e;
      quarlo::Error e6 = openSocket(AF_INET6, bound, v6_);
      if (e6 && e6.code == WSAEADDRINUSE && port == 0) {
        last = e6;
        continue;
      }
      if (e6 && e6.code != WSAEAFNOSUPPORT && e6.code != WSAEADDRNOTAVAIL) {
        closeSockets();
        return e6;
      }
      stopping_ = false;
      for (SOCKET s : {v4_, v6_})
        if (s != INVALID_SOCKET)
          readers_.emplace_back([this, s, &pool, onDatagrams] {
            nameThisThread(s == v4_ ? "wg-udp4" : "wg-udp6");
            readLoop(s, pool, onDatagrams);
          });
      return bound;
    }
    closeSockets();
    return last;
  }

  // Windows marks no sockets: the firewall knows the tunnel's datagrams by their program.
  quarlo::Error setMark(uint32_t) override { return {}; }

  size_t send(const Endpoint& to, std::span<const PacketRef> datagrams) override {
    sockaddr_storage ss{};
    int sl = 0;
    SOCKET s = INVALID_SOCKET;
    if (to.family == 4 && v4_ != INVALID_SOCKET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(to.port);
      std::memcpy(&sa->sin_addr, to.addr, 4);
      sl = sizeof *sa, s = v4_;
    } else if (to.family == 6 && v6_ != INVALID_SOCKET) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(to.port);
      std::memcpy(&sa->sin6_addr, to.addr, 16);
      sl = sizeof *sa, s = v6_;
    }
    if (s == INVALID_SOCKET) return 0;
    size_t bytes = 0;
    for (const PacketRef& d : datagrams) {
      // A blocking socket waits while its buffer is full: the back pressure a fast sender needs.
      const int n = sendto(s, reinterpret_cast<const char*>(d.data), static_cast<int>(d.len), 0,
                           reinterpret_cast<const sockaddr*>(&ss), sl);
      if (n > 0) bytes += static_cast<size_t>(n);  // one that cannot go (no route): the rest may
    }
    return bytes;
  }

  void close() override {
    stopping_ = true;
    for (auto& t : readers_) t.join();
    readers_.clear();
  }

 private:
  quarlo::Error openSocket(int family, uint16_t& port, SOCKET& out) {
    SOCKET s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return wsaError(family == AF_INET ? "UDP4" : "UDP6");
    if (family == AF_INET6) {
      DWORD only = 1;
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
    }
    // An ICMP "port unreachable" must not end the next read with WSAECONNRESET.
    BOOL report = FALSE;
    DWORD ignored = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ignored, nullptr, nullptr);
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) setsockopt(s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&kBufferBytes), 4);
    sockaddr_storage ss{};
    int sl = 0;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      sl = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      sl = sizeof *sa;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
      quarlo::Error e = wsaError(family == AF_INET ? "UDP4 bind" : "UDP6 bind");
      closesocket(s);
      return e;
    }
    if (port == 0) {
      sl = sizeof ss;
      getsockname(s, reinterpret_cast<sockaddr*>(&ss), &sl);
      port = endpointOf(ss).port;
    }
    out = s;
    return {};
  }

  // Whether a datagram waits on S, looking for at most MS milliseconds.
  static bool readable(SOCKET s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{0, ms * 1000};
    return select(0, &set, nullptr, nullptr, &tv) == 1;
  }

  void readLoop(SOCKET s, BatchPool& pool, const Receive& onDatagrams) {
    Batch* b = nullptr;
    while (!stopping_) {
      if (!b && !(b = pool.acquire())) return;  // the pool closed: the device is going
      if (!readable(s, 100)) continue;
      // What waits goes into one batch, as far as it has room.
      do {
        uint8_t* at = b->reserve(kMostDatagram, 0, 0);
        if (!at) break;
        sockaddr_storage from{};
        int fl = sizeof from;
        const int n = recvfrom(s, reinterpret_cast<char*>(at), static_cast<int>(kMostDatagram), 0,
                               reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;  // a datagram too big, or a reset the system still reports
        b->commit(static_cast<size_t>(n), 0).from = endpointOf(from);
      } while (!b->full() && readable(s, 0));
      if (b->count == 0) continue;
      onDatagrams(b);
      b = nullptr;
    }
    if (b) pool.release(b);
  }

  void closeSockets() {
    for (SOCKET* s : {&v4_, &v6_}) {
      if (*s != INVALID_SOCKET) closesocket(*s);
      *s = INVALID_SOCKET;
    }
  }

  SOCKET v4_ = INVALID_SOCKET, v6_ = INVALID_SOCKET;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> readers_;
};

}  // namespace

std::unique_ptr<Bind> createPlatformBind(bool) { return std::make_unique<UdpBind>(); }

}  // namespace wg
