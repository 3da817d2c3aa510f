// The adapter on Linux: a TUN interface without packet information headers. The interface
// lives as long as its descriptor, so closing it is what removes the adapter. With offloads
// every read and write carries a virtio-net header, reads are super-packets split here
// (offload.h) and writes join a flow's segments.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "io.h"
#include "offload.h"
#include "thread_name.h"

// Older system headers lack the UDP segmentation flags the running kernel may know.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace wg {
namespace {

// A super-packet as the kernel hands it over, with its header.
constexpr size_t kReadMost = 65536 + offload::kVnetHeaderSize;
// What one super-packet takes in a batch once split (its segments' headers and the room
// around each): a batch with less left is handed over rather than split across two.
constexpr size_t kSplitRoom = 96 << 10;

quarlo::Error sysError(const std::string& what) {
  int e = errno;
  return quarlo::Error(what + ": " + std::strerror(e), e);
}

class TunAdapter : public PacketAdapter {
 public:
  TunAdapter(int fd, std::string name, int mtu, int index, bool vnet)
      : fd_(fd), name_(std::move(name)), mtu_(mtu), index_(index), vnet_(vnet) {}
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
      nameThisThread("wg-tun");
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
    if (!vnet_) {
      for (const PacketRef& p : packets) (void)!::write(fd_, p.data, p.len);
      return;
    }
    // Per thread: deliveries for different peers may write at the same time.
    thread_local offload::Coalescer coalescer;
    thread_local std::vector<iovec> iov;
    coalescer.run(packets, [this](std::span<const PacketRef> pieces) {
      iov.resize(pieces.size());
      for (size_t i = 0; i < pieces.size(); ++i) iov[i] = {pieces[i].data, pieces[i].len};
      (void)!::writev(fd_, iov.data(), int(iov.size()));
    });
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
  // poll only when there was nothing to read. With offloads each read is a super-packet read
  // into one buffer and split straight into the batch's slots; without, packets are read
  // into their slots directly.
  void readLoop(BatchPool& pool, const Receive& onPackets) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // Not zero-filled: an idle device's reader touches none of it.
    std::unique_ptr<uint8_t[]> read(vnet_ ? new uint8_t[kReadMost] : nullptr);
    size_t most = size_t(mtu_);  // without offloads the kernel hands over nothing above the MTU
    Batch* b = nullptr;
    auto room = [&](size_t len) -> uint8_t* {
      uint8_t* at = b ? b->reserve(len) : nullptr;
      if (at || !b) return at;
      onPackets(std::exchange(b, pool.acquire()));  // a segment that does not fit starts the next batch
      return b ? b->reserve(len) : nullptr;
    };
    auto done = [&](size_t len) { b->commit(len); };
    for (;;) {
      if (!b && !(b = pool.acquire())) return;  // the device is going down
      ssize_t n;
      int err;  // kept at once: handing a batch over runs the send path, which sets errno too
      if (vnet_) {
        n = ::read(fd_, read.get(), kReadMost);
        err = errno;
        if (n > 0) {
          offload::split(read.get(), size_t(n), room, done);
          if (!b) return;
          if (b->room() < kSplitRoom || b->count + 64 > Batch::kMaxPackets) onPackets(std::exchange(b, nullptr));
          continue;
        }
      } else {
        uint8_t* at = b->reserve(most);
        if (!at) {
          onPackets(std::exchange(b, nullptr));
          continue;
        }
        n = ::read(fd_, at, most);
        err = errno;
        if (n > 0) {
          b->commit(size_t(n));
          continue;
        }
      }
      if (b->count) onPackets(std::exchange(b, nullptr));
      if (n < 0 && err != EAGAIN && err != EINTR) break;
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
  bool vnet_;
  int wake_ = -1;
  std::thread reader_;
};

// Asks for checksum and segmentation offload, with UDP segmentation where the kernel has it;
// false when the kernel takes none of it.
bool enableOffload(int fd) {
  int size = int(offload::kVnetHeaderSize);
  if (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return false;
  unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  return ioctl(fd, TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) == 0 || ioctl(fd, TUNSETOFFLOAD, base) == 0;
}

}  // namespace

quarlo::Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, int mtu) {
  return createAdapter(name, mtu, AdapterOptions{});
}

quarlo::Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, int mtu, AdapterOptions options) {
  if (name.empty() || name.size() >= IFNAMSIZ) return quarlo::Error("invalid interface name \"" + name + "\"", EINVAL);
  // The range the kernel accepts for a TUN interface.
  if (mtu < 68 || mtu > 65535) return quarlo::Error("invalid MTU " + std::to_string(mtu), EINVAL);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());  // fits: checked above, rest is zero
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = sysError("TUNSETIFF " + name);
    ::close(fd);
    return e;
  }
  // With the header but no offload the kernel still hands over only plain packets; the header
  // then costs a little and buys nothing, so the interface is made again without it.
  bool vnet = options.offload && enableOffload(fd);
  if (options.offload && !vnet) {
    ::close(fd);
    return createAdapter(name, mtu, AdapterOptions{false});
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
  return std::unique_ptr<Adapter>(new TunAdapter(fd, ifr.ifr_name, mtu, index, vnet));
}

}  // namespace wg
