// The bind on Linux: one UDP socket per address family on the same port, each read by its
// own thread, both marked so the packet filter can let the device's own traffic through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "io.h"

namespace wg {
namespace {

quarlo::Error sysError(const std::string& what) {
  int e = errno;
  return quarlo::Error(what + ": " + std::strerror(e), e);
}

// The default buffers (about 200 KB) overflow at a few Gbit/s and every overflow is a lost
// TCP segment inside the tunnel. The FORCE options pass the system's limit for root; without
// the right they fail and the plain ones take what the limit allows.
constexpr int kSocketBuffer = 7 << 20;

void growBuffers(int fd) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

class UdpBind : public Bind {
 public:
  ~UdpBind() override {
    close();
    // Descriptors close only here, when no sender can still hold this bind.
    if (v4_ >= 0) ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
    if (wake_ >= 0) ::close(wake_);
  }

  quarlo::Result<uint16_t> open(uint16_t port, uint32_t fwmark, BatchPool& pool, Receive onDatagrams) override {
    quarlo::Error last;
    // With port 0 the IPv6 socket may find the IPv4 one's port taken; try a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
      closeSockets();
      uint16_t bound = port;
      if (auto e = openSocket(AF_INET, bound, fwmark, v4_)) return e;
      quarlo::Error e6 = openSocket(AF_INET6, bound, fwmark, v6_);
      if (e6 && e6.code == EADDRINUSE && port == 0) {
        last = e6;
        continue;
      }
      if (e6 && e6.code != EAFNOSUPPORT && e6.code != EADDRNOTAVAIL) {
        closeSockets();
        return e6;
      }
      wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) return sysError("eventfd");
      for (int fd : {v4_, v6_})
        if (fd >= 0) readers_.emplace_back([this, fd, &pool, onDatagrams] { readLoop(fd, pool, onDatagrams); });
      return bound;
    }
    closeSockets();
    return last;
  }

  quarlo::Error setMark(uint32_t fwmark) override {
    for (int fd : {v4_, v6_})
      if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &fwmark, sizeof fwmark) < 0) return sysError("SO_MARK");
    return {};
  }

  size_t send(const Endpoint& to, std::span<const PacketRef> datagrams) override {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    int fd = -1;
    if (to.family == 4 && v4_ >= 0) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(to.port);
      std::memcpy(&sa->sin_addr, to.addr, 4);
      sl = sizeof *sa, fd = v4_;
    } else if (to.family == 6 && v6_ >= 0) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(to.port);
      std::memcpy(&sa->sin6_addr, to.addr, 16);
      sl = sizeof *sa, fd = v6_;
    }
    if (fd < 0) return 0;
    size_t sent = 0;
    for (const PacketRef& d : datagrams) {
      if (!sendTo(fd, d.data, d.len, reinterpret_cast<sockaddr*>(&ss), sl)) break;
      ++sent;
    }
    return sent;
  }

  void close() override {
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    for (auto& t : readers_) t.join();
    readers_.clear();
  }

 private:
  // The sockets block on a full send buffer: waiting there is the back pressure that keeps
  // a fast sender from losing datagrams it already encrypted.
  static bool sendTo(int fd, const uint8_t* data, size_t len, const sockaddr* sa, socklen_t sl) {
    for (;;) {
      ssize_t n = sendto(fd, data, len, 0, sa, sl);
      if (n >= 0) return size_t(n) == len;
      if (errno != EINTR) return false;
    }
  }

  void closeSockets() {
    if (v4_ >= 0) ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
    v4_ = v6_ = -1;
  }

  quarlo::Error openSocket(int family, uint16_t& port, uint32_t fwmark, int& out) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError(family == AF_INET ? "UDP socket" : "UDP6 socket");
    int one = 1;
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    growBuffers(fd);
    if (fwmark && setsockopt(fd, SOL_SOCKET, SO_MARK, &fwmark, sizeof fwmark) < 0) {
      auto e = sysError("SO_MARK");
      ::close(fd);
      return e;
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      len = sizeof *sa;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      auto e = sysError("bind port " + std::to_string(port));
      ::close(fd);
      return e;
    }
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    out = fd;
    return {};
  }

  // Fills a batch until the socket is empty or the batch is full, hands it over, and waits in
  // poll only when there was nothing to read.
  void readLoop(int fd, BatchPool& pool, const Receive& onDatagrams) {
    Batch* b = nullptr;
    try {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      constexpr size_t kMost = 65535;
      for (;;) {
        if (!b && !(b = pool.acquire())) return;  // the device is going down
        uint8_t* at = b->reserve(kMost, 0, 0);
        if (!at) {
          onDatagrams(std::exchange(b, nullptr));
          continue;
        }
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        ssize_t n = recvfrom(fd, at, kMost, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
        if (n < 0) {
          if (errno == EBADF || errno == ENOTSOCK) break;  // ICMP-driven errors are no reason to stop
          if (errno != EAGAIN && errno != EWOULDBLOCK) continue;
          if (b->count) onDatagrams(std::exchange(b, nullptr));
          if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
          if (fds[1].revents) break;
          continue;
        }
        Endpoint from;
        if (!fromSockaddr(ss, from)) continue;
        b->commit(size_t(n), 0).from = from;
      }
    } catch (...) {
      // The reader ends; the device goes on sending and the next up() binds anew.
    }
    pool.release(b);
  }

  static bool fromSockaddr(const sockaddr_storage& ss, Endpoint& from) {
    if (ss.ss_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
      from.family = 4;
      std::memcpy(from.addr, &sa->sin_addr, 4);
      from.port = ntohs(sa->sin_port);
      return true;
    }
    if (ss.ss_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
      from.family = 6;
      std::memcpy(from.addr, &sa->sin6_addr, 16);
      from.port = ntohs(sa->sin6_port);
      return true;
    }
    return false;
  }

  int v4_ = -1, v6_ = -1, wake_ = -1;
  std::vector<std::thread> readers_;
};

}  // namespace

std::unique_ptr<Bind> createPlatformBind() { return std::make_unique<UdpBind>(); }

}  // namespace wg
