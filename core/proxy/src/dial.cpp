// A proxied TCP connection for the core's own callers, on their thread: the same transport,
// security and request header as the relay's connections, waited on with poll.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "relay.h"

namespace proxy {
namespace {

constexpr const char* kClosed = "ядро закрыто";

quarlo::Error waitFor(int fd, Io io, Deadline deadline) {
  // Rounded up, so 0.3 ms left waits 1 ms and does not count as expired.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return quarlo::Error("время ожидания истекло");
  pollfd p{fd, short(io == Io::wantRead ? POLLIN : POLLOUT), 0};
  // One wait lasts at most 60 seconds. A poll that times out or is interrupted also returns
  // without an error: callers try the stream again and come back here, where the deadline is
  // checked anew.
  int n = ::poll(&p, 1, int(std::min<long>(left.count(), 60'000)));
  if (n < 0 && errno != EINTR) return quarlo::Error("poll");
  return {};
}

class DialedConnection final : public Connection {
 public:
  DialedConnection(std::unique_ptr<Stream> stream, std::vector<uint8_t> header, std::shared_ptr<DialRegistry> registry)
      : stream_(std::move(stream)), header_(std::move(header)), registry_(std::move(registry)) {}
  // Runs before stream_ is destroyed, so the number leaves the registry while the stream still
  // exists. Later, closeAll() could shut down an unrelated socket that had been given the same
  // number.
  ~DialedConnection() override { registry_->remove(stream_->fd()); }

  bool enlist() { return registry_->add(stream_->fd()); }

  quarlo::Error handshake(Deadline deadline) {
    for (;;) {
      // Checked on each pass, so a wait ended by closeAll() is reported as a closed core and not
      // as a socket error.
      if (registry_->closed()) return quarlo::Error(kClosed);
      Io io = stream_->handshake();
      if (io == Io::ok) return {};
      if (io == Io::failed || io == Io::closed) return quarlo::Error(stream_->error());
      if (auto err = waitFor(stream_->fd(), io, deadline)) return err;
    }
  }

  quarlo::Error write(const void* data, size_t len, Deadline deadline) override {
    // The request header leaves with the first bytes, in one record where they fit.
    std::vector<uint8_t> out = std::move(header_);
    // Leaves the moved-from vector surely empty, so later writes carry only their own data.
    header_.clear();
    auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + len);
    size_t sent = 0;
    // The stream may take only a part: with 100 of 250 bytes sent, the next pass offers the
    // remaining 150 from offset 100.
    while (sent < out.size()) {
      if (registry_->closed()) return quarlo::Error(kClosed);
      IoResult r = stream_->write(out.data() + sent, out.size() - sent);
      if (r.status == Io::ok) {
        sent += r.n;
        continue;
      }
      if (r.status == Io::failed || r.status == Io::closed) return quarlo::Error(stream_->error());
      // The direction to wait for comes from the stream's status, since a secured stream may have
      // to read before it can write.
      if (auto err = waitFor(stream_->fd(), r.status, deadline)) return err;
    }
    return {};
  }

  quarlo::Result<size_t> read(void* buf, size_t cap, Deadline deadline) override {
    auto* p = static_cast<uint8_t*>(buf);
    for (;;) {
      if (registry_->closed()) return quarlo::Error(kClosed);
      IoResult r = stream_->read(p, cap);
      if (r.status == Io::closed) return size_t(0);
      if (r.status == Io::ok) {
        // The response header can arrive in pieces, so every block passes through the reader,
        // which tells how many of its bytes were header. Of 10 bytes with 2 of header, the other 8
        // move to the front of buf.
        size_t header = response_.feed(p, r.n);
        if (response_.failed()) return quarlo::Error("сервер ответил не по протоколу VLESS");
        // Nothing but header so far. Returning 0 would tell the caller that the far end closed, so
        // it reads on.
        if (header == r.n) continue;
        std::memmove(p, p + header, r.n - header);
        return r.n - header;
      }
      if (r.status == Io::failed) return quarlo::Error(stream_->error());
      if (auto err = waitFor(stream_->fd(), r.status, deadline)) return err;
    }
  }

 private:
  std::unique_ptr<Stream> stream_;
  std::vector<uint8_t> header_;
  vless::ResponseReader response_;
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
  fds_.erase(fd);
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
  auto header = vless::requestHeader(plan.user, plan.flow, vless::Command::tcp, dest);
  if (!header.ok()) return header.error;
  auto stream = plan.transport->open();
  if (!stream.ok()) return stream.error;
  auto conn = std::make_unique<DialedConnection>(std::move(stream.value), std::move(header.value), std::move(registry));
  // Enlisted before the handshake, so that closing the core also ends a wait inside it. On each
  // failure from here on, conn removes itself from the registry.
  if (!conn->enlist()) return quarlo::Error(kClosed);
  if (auto err = conn->handshake(deadline)) return err;
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace proxy
