// The adapter on Linux: a TUN interface without packet information headers. The interface
// lives as long as its descriptor, so closing it is what removes the adapter.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "io.h"

namespace wg {
namespace {

quarlo::Error sysError(const std::string& what) {
  int e = errno;
  return quarlo::Error(what + ": " + std::strerror(e), e);
}

class TunAdapter : public PacketAdapter {
 public:
  TunAdapter(int fd, std::string name, int mtu, int index) : fd_(fd), name_(std::move(name)), mtu_(mtu), index_(index) {}
  ~TunAdapter() override {
    stop();
    ::close(fd_);
  }
  std::string name() const override { return name_; }
  int index() const override { return index_; }
  int mtu() const override { return mtu_; }

  quarlo::Error start(BatchPool& pool, Receive onPackets) override {
    if (reader_.joinable()) return {};
    if (auto e = setLinkUp()) return e;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return sysError("eventfd");
    reader_ = std::thread([this, &pool, onPackets = std::move(onPackets)] {
      try {
        readLoop(pool, onPackets);
      } catch (...) {
        // A failing packet must not end the process; the reader just stops.
      }
    });
    return {};
  }

  void stop() override {
    if (!reader_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    reader_.join();
    ::close(wake_);
    wake_ = -1;
  }

  void write(std::span<PacketRef> packets) override {
    for (const PacketRef& p : packets) (void)!::write(fd_, p.data, p.len);
  }

 private:
  quarlo::Error setLinkUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return sysError("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    quarlo::Error err;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
      err = sysError("SIOCGIFFLAGS " + name_);
    } else if (!(ifr.ifr_flags & IFF_UP)) {
      ifr.ifr_flags |= IFF_UP;
      if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) err = sysError("SIOCSIFFLAGS " + name_);
    }
    ::close(s);
    return err;
  }

  // Fills a batch until the queue is empty or the batch is full, hands it over, and waits in
  // poll only when there was nothing to read.
  void readLoop(BatchPool& pool, const Receive& onPackets) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // Without offloads the kernel hands over nothing above the MTU.
    size_t most = size_t(mtu_);
    Batch* b = nullptr;
    for (;;) {
      if (!b && !(b = pool.acquire())) return;  // the device is going down
      uint8_t* at = b->reserve(most);
      if (!at) {
        onPackets(std::exchange(b, nullptr));
        continue;
      }
      ssize_t n = ::read(fd_, at, most);
      if (n > 0) {
        b->commit(size_t(n));
        continue;
      }
      if (b->count) onPackets(std::exchange(b, nullptr));
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    }
    pool.release(b);
  }

  int fd_;
  std::string name_;
  int mtu_;
  int index_;
  int wake_ = -1;
  std::thread reader_;
};

}  // namespace

quarlo::Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return quarlo::Error("invalid interface name \"" + name + "\"", EINVAL);
  // The range the kernel accepts for a TUN interface.
  if (mtu < 68 || mtu > 65535) return quarlo::Error("invalid MTU " + std::to_string(mtu), EINVAL);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());  // fits: checked above, rest is zero
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = sysError("TUNSETIFF " + name);
    ::close(fd);
    return e;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mtuReq{};
  std::memcpy(mtuReq.ifr_name, ifr.ifr_name, IFNAMSIZ);
  mtuReq.ifr_mtu = mtu;
  if (s < 0 || ioctl(s, SIOCSIFMTU, &mtuReq) < 0) {
    auto e = sysError("MTU of " + name);
    if (s >= 0) ::close(s);
    ::close(fd);
    return e;
  }
  ::close(s);
  int index = int(if_nametoindex(ifr.ifr_name));
  return std::unique_ptr<Adapter>(new TunAdapter(fd, ifr.ifr_name, mtu, index));
}

}  // namespace wg
