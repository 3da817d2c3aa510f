// The adapter as a TUN interface without packet information headers, and readiness through
// epoll with an eventfd to wake it.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "adapter.h"
#include "offload.h"

namespace proxy {
namespace {

// struct VnetHeader of <linux/virtio_net.h>, whose header C++ cannot include; host order.
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;

quarlo::Error sysError(const std::string& what) {
  // errno is copied first, because building the text can allocate and change it.
  int e = errno;
  return quarlo::Error(what + ": " + std::strerror(e), e);
}

// With a virtio-net header on every packet the kernel hands over large TCP segments whole
// and takes them whole, one system call for up to 64 KiB instead of one per segment.
class Tun final : public Adapter {
 public:
  // Takes over the descriptor and closes it in the destructor.
  explicit Tun(int fd) : fd_(fd) {}
  ~Tun() override { ::close(fd_); }
  int fd() const override { return fd_; }

  long read(uint8_t* buf, size_t cap) override {
    VnetHeader hdr{};
    iovec iov[2] = {{&hdr, sizeof hdr}, {buf, cap}};
    for (;;) {
      ssize_t n = ::readv(fd_, iov, 2);
      if (n >= 0) {
        if (size_t(n) < sizeof hdr) return 0;
        size_t len = size_t(n) - sizeof hdr;
        if (hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) offload::completeChecksum(buf, len, hdr.csum_start, hdr.csum_offset);
        return long(len);
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN ? 0 : -1;
    }
  }

  bool write(const uint8_t* packet, size_t len) override {
    if (joined_.add(packet, len)) return true;
    flush();
    if (joined_.add(packet, len)) return true;
    VnetHeader hdr{};
    return send(hdr, packet, len);
  }

  void flush() override {
    if (joined_.empty()) return;
    offload::Coalescer::Joined j = joined_.take();
    VnetHeader hdr{};
    if (j.segments > 1) {
      hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
      hdr.gso_type = j.v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
      hdr.hdr_len = j.headerLen;
      hdr.gso_size = j.gsoSize;
      hdr.csum_start = j.csumStart;
      hdr.csum_offset = 16;
    }
    send(hdr, j.data, j.len);
  }

 private:
  bool send(VnetHeader& hdr, const uint8_t* packet, size_t len) {
    iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<uint8_t*>(packet), len}};
    return ::writev(fd_, iov, 2) == ssize_t(sizeof hdr + len);
  }

  int fd_;
  offload::Coalescer joined_;
};

class Epoll final : public Poller {
 public:
  Epoll(int ep, int wake) : ep_(ep), wake_(wake) {}
  ~Epoll() override {
    ::close(wake_);
    ::close(ep_);
  }

  quarlo::Error watch(int fd, uint32_t interest, uint64_t key) override {
    epoll_event ev = event(interest, key);
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) < 0) return sysError("epoll");
    return {};
  }

  void change(int fd, uint32_t interest, uint64_t key) override {
    epoll_event ev = event(interest, key);
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  }

  void forget(int fd) override { ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr); }

  int wait(Event* out, int max, int timeoutMs) override {
    epoll_event evs[64];
    // A call brings at most 64 events even when max is larger; what is left over is still ready at
    // the next call. A failed or interrupted wait gives -1, the loop does not run and the result
    // is 0.
    int n = ::epoll_wait(ep_, evs, std::min(max, 64), timeoutMs);
    int count = 0;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kWakeKey) {
        // Reading sets the eventfd back to zero. Left unread it would stay readable and end each
        // later wait at once. Several wakes before this read count as one, and they take no place
        // in out, so the result can be 0 before the timeout.
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
        continue;
      }
      uint32_t r = 0;
      if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) r |= kReadable;
      if (evs[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) r |= kWritable;
      out[count++] = {evs[i].data.u64, r};
    }
    return count;
  }

  void wake() override {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Reserved for the eventfd: a descriptor watched under this key would be taken for a wake and
  // its events lost.
  static constexpr uint64_t kWakeKey = ~uint64_t(0);

 private:
  static epoll_event event(uint32_t interest, uint64_t key) {
    epoll_event ev{};
    if (interest & kReadable) ev.events |= EPOLLIN;
    if (interest & kWritable) ev.events |= EPOLLOUT;
    ev.data.u64 = key;
    return ev;
  }

  int ep_;
  int wake_;
};

class EventSignal final : public Signal {
 public:
  explicit EventSignal(int fd) : fd_(fd) {}
  ~EventSignal() override { ::close(fd_); }
  int fd() const override { return fd_; }
  void raise() override {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void clear() override {
    uint64_t v;
    (void)!::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

}  // namespace

quarlo::Result<std::unique_ptr<Signal>> createSignal() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return sysError("eventfd");
  return std::unique_ptr<Signal>(new EventSignal(fd));
}

quarlo::Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return quarlo::Error("недопустимое имя адаптера \"" + name + "\"");
  if (mtu < 576 || mtu > 65535) return quarlo::Error("недопустимый MTU " + std::to_string(mtu));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("/dev/net/tun");
  auto tun = std::make_unique<Tun>(fd);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return sysError("TUNSETIFF " + name);
  int hdrSize = sizeof(VnetHeader);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdrSize) < 0) return sysError("TUNSETVNETHDRSZ " + name);
  // Large segments and unfinished checksums may come; without this the kernel cuts and sums
  // every packet first, which costs more but works the same.
  unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  (void)::ioctl(fd, TUNSETOFFLOAD, offloads);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return sysError("socket");
  ifreq req{};
  std::memcpy(req.ifr_name, ifr.ifr_name, IFNAMSIZ);
  req.ifr_mtu = mtu;
  quarlo::Error err;
  if (::ioctl(s, SIOCSIFMTU, &req) < 0) err = sysError("MTU " + name);
  if (!err && ::ioctl(s, SIOCGIFFLAGS, &req) < 0) err = sysError("SIOCGIFFLAGS " + name);
  req.ifr_flags |= IFF_UP;
  if (!err && ::ioctl(s, SIOCSIFFLAGS, &req) < 0) err = sysError("SIOCSIFFLAGS " + name);
  ::close(s);
  if (err) return err;
  return std::unique_ptr<Adapter>(std::move(tun));
}

quarlo::Result<std::unique_ptr<Poller>> createPoller() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return sysError("epoll");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // The error is built before close(), which could change errno.
    auto e = sysError("eventfd");
    ::close(ep);
    return e;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Epoll::kWakeKey;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  return std::unique_ptr<Poller>(new Epoll(ep, wake));
}

}  // namespace proxy
