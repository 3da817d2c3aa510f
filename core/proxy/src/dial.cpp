// A proxied TCP connection for the core's own callers, on their thread: the same transport,
// security and VLESS layer as the relay's connections, waited on with poll.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "relay.h"

namespace proxy {
namespace {

constexpr const char* kClosed = "ядро закрыто";

// Waits for what the stream asked, for a wake from another thread that read the shared
// connection for it, or for the socket to take frames that wait for it.
quarlo::Error waitFor(Stream& stream, Io io, Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return quarlo::Error("время ожидания истекло");
  short want = io == Io::wantRead ? POLLIN : POLLOUT;
  if (stream.pendingOutput()) want |= POLLOUT;
  pollfd p[2] = {{stream.fd(), want, 0}, {stream.wakeFd(), POLLIN, 0}};
  int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, int(std::min<long>(left.count(), 60'000)));
  if (n < 0 && errno != EINTR) return quarlo::Error("poll");
  if (n > 0 && (p[1].revents & POLLIN)) stream.clearWake();
  return {};
}

class DialedConnection final : public Connection {
 public:
  DialedConnection(std::unique_ptr<VlessStream> stream, std::shared_ptr<DialRegistry> registry)
      : stream_(std::move(stream)), registry_(std::move(registry)) {}
  ~DialedConnection() override { registry_->remove(stream_->fd()); }

  bool enlist() { return registry_->add(stream_->fd()); }

  quarlo::Error handshake(Deadline deadline) {
    for (;;) {
      if (registry_->closed()) return quarlo::Error(kClosed);
      Io io = stream_->handshake();
      if (io == Io::ok) return {};
      if (io == Io::failed || io == Io::closed) return quarlo::Error(stream_->error());
      if (auto err = waitFor(*stream_, io, deadline)) return err;
    }
  }

  quarlo::Error write(const void* data, size_t len, Deadline deadline) override {
    // The stream puts the request header in front of the first bytes.
    auto* p = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    for (;;) {
      if (registry_->closed()) return quarlo::Error(kClosed);
      IoResult r = sent < len ? stream_->write(p + sent, len - sent) : IoResult{stream_->flushHeader()};
      if (r.status == Io::ok) {
        sent += r.n;
        if (sent == len && stream_->flushHeader() == Io::ok) return {};
        continue;
      }
      if (r.status == Io::failed || r.status == Io::closed) return quarlo::Error(stream_->error());
      if (auto err = waitFor(*stream_, r.status, deadline)) return err;
    }
  }

  quarlo::Result<size_t> read(void* buf, size_t cap, Deadline deadline) override {
    auto* p = static_cast<uint8_t*>(buf);
    for (;;) {
      if (registry_->closed()) return quarlo::Error(kClosed);
      IoResult r = stream_->read(p, cap);
      if (r.status == Io::closed) return size_t(0);
      if (r.status == Io::ok) return r.n;
      if (r.status == Io::failed) return quarlo::Error(stream_->error());
      if (auto err = waitFor(*stream_, r.status, deadline)) return err;
    }
  }

 private:
  std::unique_ptr<VlessStream> stream_;
  std::shared_ptr<DialRegistry> registry_;
};

}  // namespace

bool DialRegistry::add(int fd) {
  std::lock_guard lock(mu_);
  // The flag is tested under the same lock that closeAll() sets it under, so a socket is either
  // refused here or shut down there.
  if (closed_) return false;
  fds_.insert(fd);
  return true;
}

void DialRegistry::remove(int fd) {
  std::lock_guard lock(mu_);
  if (auto it = fds_.find(fd); it != fds_.end()) fds_.erase(it);  // one of the dials on a shared socket
}

bool DialRegistry::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void DialRegistry::closeAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // The sockets stay open for their owners to close; shutting them down ends any wait on them.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

quarlo::Result<std::unique_ptr<Connection>> dialThrough(const OutboundPlan& plan, const Destination& dest,
                                                        Deadline deadline, std::shared_ptr<DialRegistry> registry) {
  auto stream = openVless(plan, vless::Command::tcp, dest);
  if (!stream.ok()) return stream.error;
  auto conn = std::make_unique<DialedConnection>(std::move(stream.value), std::move(registry));
  if (!conn->enlist()) return quarlo::Error(kClosed);
  if (auto err = conn->handshake(deadline)) return err;
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace proxy
