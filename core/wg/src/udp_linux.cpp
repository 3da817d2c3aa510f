// The bind on Linux: one UDP socket per address family on the same port, each read by its
// own thread, both marked so the packet filter can let the device's own traffic through.
// Runs of equal-sized datagrams to one endpoint leave as one message the kernel cuts
// (UDP_SEGMENT), and the kernel hands over runs it joined on the way in (UDP_GRO); several
// messages go and come per system call either way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <algorithm>
#include <utility>
#include <vector>

#include "io.h"
#include "thread_name.h"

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

// The kernel cuts at most this many segments from one message, and a message is one UDP
// datagram before it is cut, so it stays below the largest one.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxMessageBytes = 65000;
constexpr size_t kMaxMessages = 128;
// What one reader takes per call: this many messages of up to the largest datagram each, or
// as many as the batch has slots left for.
constexpr size_t kReadMessages = 8;
constexpr size_t kReadMost = 65536;
// A received message this small is moved down to the end of the one before it, so a batch of
// small datagrams (acknowledgements) is not used up one 64 KB slot at a time.
constexpr size_t kCompactMost = 4096;

class UdpBind : public Bind {
 public:
  explicit UdpBind(bool offload) : offload_(offload), segment_(offload) {}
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
        if (fd >= 0)
          readers_.emplace_back([this, fd, &pool, onDatagrams] {
            nameThisThread(fd == v4_ ? "wg-udp4" : "wg-udp6");
            readLoop(fd, pool, onDatagrams);
          });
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
    // The scratch is per thread: deliveries for different peers send at the same time.
    struct Scratch {
      mmsghdr msgs[kMaxMessages];
      iovec iov[Batch::kMaxPackets];
      size_t count[kMaxMessages];  // datagrams per message
      alignas(cmsghdr) uint8_t control[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))];
    };
    thread_local std::unique_ptr<Scratch> scratch;
    if (!scratch) scratch = std::make_unique<Scratch>();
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
    Scratch& x = *scratch;
    size_t bytes = 0, next = 0;
    size_t aloneUntil = 0;  // datagrams before this one go singly: the kernel refused their run
    while (next < datagrams.size()) {
      size_t nmsg = 0, niov = 0;
      for (size_t i = next; i < datagrams.size() && nmsg < kMaxMessages && niov < Batch::kMaxPackets;) {
        size_t size = datagrams[i].len, count = 1, total = size;
        if (segment_.load(std::memory_order_relaxed) && i >= aloneUntil) {
          // Equal sizes join; a shorter one may end the run, which the kernel cuts last.
          while (i + count < datagrams.size() && count < kMaxSegments && niov + count < Batch::kMaxPackets &&
                 datagrams[i + count].len <= size && total + datagrams[i + count].len <= kMaxMessageBytes) {
            total += datagrams[i + count].len;
            if (datagrams[i + count++].len < size) break;
          }
        }
        mmsghdr& m = x.msgs[nmsg];
        m = {};
        m.msg_hdr.msg_name = &ss;
        m.msg_hdr.msg_namelen = sl;
        m.msg_hdr.msg_iov = &x.iov[niov];
        m.msg_hdr.msg_iovlen = count;
        for (size_t k = 0; k < count; ++k) x.iov[niov + k] = {datagrams[i + k].data, datagrams[i + k].len};
        if (count > 1) {
          m.msg_hdr.msg_control = x.control[nmsg];
          m.msg_hdr.msg_controllen = sizeof x.control[nmsg];
          cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          uint16_t seg = uint16_t(size);
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        x.count[nmsg++] = count;
        niov += count;
        i += count;
      }
      // The socket blocks while its buffer is full: waiting there is the back pressure that
      // keeps a fast sender from losing datagrams it already sealed.
      int r = sendmmsg(fd, x.msgs, unsigned(nmsg), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (x.count[0] > 1 && (errno == EIO || errno == EINVAL || errno == EMSGSIZE)) {
          // EIO: the way out cannot segment at all; otherwise this run's segments are too big
          // for the path and must go as datagrams the kernel may fragment.
          if (errno == EIO) segment_.store(false, std::memory_order_relaxed);
          aloneUntil = next + x.count[0];
          continue;
        }
        next += x.count[0];  // the first message cannot go (no route, refused): the rest may
        continue;
      }
      for (int k = 0; k < r; ++k) {
        for (size_t d = 0; d < x.count[k]; ++d) bytes += datagrams[next + d].len;
        next += x.count[k];
      }
    }
    return bytes;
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
    // Without it the kernel cuts what it joined on the way in back into single datagrams.
    if (offload_) setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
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

  // Reads several messages per call straight into the batch, one slot of kReadMost each, and
  // cuts joined runs at their segment size where they lie; small messages move down to close
  // the slot's gap. Hands a batch over when no slot is left or the socket is empty, and waits
  // in poll only when there was nothing to read.
  void readLoop(int fd, BatchPool& pool, const Receive& onDatagrams) {
    Batch* b = nullptr;
    Batch* spill = nullptr;
    try {
      mmsghdr msgs[kReadMessages];
      iovec iov[kReadMessages];
      sockaddr_storage names[kReadMessages];
      alignas(cmsghdr) uint8_t control[kReadMessages][CMSG_SPACE(sizeof(int))];
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      for (;;) {
        if (!b && !(b = pool.acquire())) return;  // the device is going down
        size_t base = (b->used + 63) & ~size_t(63);
        size_t slots = base < Batch::kBytes ? std::min(kReadMessages, (Batch::kBytes - base) / kReadMost) : 0;
        if (slots == 0 || b->full()) {
          onDatagrams(std::exchange(b, nullptr));
          continue;
        }
        for (size_t i = 0; i < slots; ++i) {
          iov[i] = {b->data + base + i * kReadMost, kReadMost};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_name = &names[i];
          msgs[i].msg_hdr.msg_namelen = sizeof names[i];
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_control = control[i];
          msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int r = recvmmsg(fd, msgs, unsigned(slots), MSG_DONTWAIT, nullptr);
        if (r < 0) {
          int err = errno;  // handing the batch over sets errno too
          if (err == EBADF || err == ENOTSOCK) break;  // ICMP-driven errors are no reason to stop
          if (err != EAGAIN && err != EWOULDBLOCK) continue;
          if (b->count) onDatagrams(std::exchange(b, nullptr));
          if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
          if (fds[1].revents) break;
          continue;
        }
        // What does not fit in b's packet list is copied to the batch that follows it (it
        // lies in b's memory); that batch can only overflow on runs of tiny segments, whose
        // excess is dropped.
        auto add = [&](size_t at, size_t len, const Endpoint& from) {
          if (!spill && !b->full()) {
            b->adopt(at, len).from = from;
            return true;
          }
          if (!spill && !(spill = pool.acquire())) return false;
          if (spill->append(b->data + at, len, 0, 0)) spill->packets[spill->count - 1].from = from;
          return true;
        };
        size_t end = base;  // where the datagrams kept so far end
        bool closed = false;  // the pool: the device is going down
        for (int i = 0; i < r && !closed; ++i) {
          const msghdr& h = msgs[i].msg_hdr;
          Endpoint from;
          if ((h.msg_flags & MSG_TRUNC) || !fromSockaddr(names[i], from)) continue;
          size_t size = msgs[i].msg_len, segment = size;
          for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int gro = 0;
              std::memcpy(&gro, CMSG_DATA(c), sizeof gro);
              if (gro > 0) segment = size_t(gro);
            }
          size_t at = base + size_t(i) * kReadMost;
          if (size <= kCompactMost && at > end) {
            std::memmove(b->data + end, b->data + at, size);
            at = end;
          }
          for (size_t off = 0; off < size && !closed; off += segment) closed = !add(at + off, std::min(segment, size - off), from);
          end = std::max(end, at + size);
        }
        if (closed) break;
        if (spill) onDatagrams(std::exchange(b, std::exchange(spill, nullptr)));
        if (b->room() < kReadMost || b->full()) onDatagrams(std::exchange(b, nullptr));
      }
    } catch (...) {
      // The reader ends; the device goes on sending and the next up() binds anew.
    }
    pool.release(spill);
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

  const bool offload_;
  std::atomic<bool> segment_;
  int v4_ = -1, v6_ = -1, wake_ = -1;
  std::vector<std::thread> readers_;
};

}  // namespace

std::unique_ptr<Bind> createPlatformBind(bool offload) { return std::make_unique<UdpBind>(offload); }

}  // namespace wg
