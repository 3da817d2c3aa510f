// The plain TCP stream under every security: a non-blocking socket, marked so the firewall
// lets it out, with Nagle off since the layers above already write whole records.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stream.h"

namespace proxy {
namespace {

std::string sysText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Owns the descriptor and closes it when destroyed. openTcp() has already started the connect;
// handshake() only learns how it ended.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { ::close(fd_); }

  int fd() const override { return fd_; }

  // Polls with a zero timeout, so it never blocks and is called again after wantWrite. A refused
  // connection also wakes the poll, which is why SO_ERROR has to be read before the stream counts
  // as connected.
  Io handshake() override {
    if (connected_) return Io::ok;
    pollfd p{fd_, POLLOUT, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0) return fail("poll", errno);
    if (n == 0) return Io::wantWrite;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fail("connect", errno);
    if (err != 0) return fail("connect", err);
    connected_ = true;
    return Io::ok;
  }

  // A result of 0 is taken as the peer's end of data, so cap must not be 0: recv() would return 0
  // for that as well. An interrupted call is reported as wantRead and simply tried again.
  IoResult read(uint8_t* buf, size_t cap) override {
    ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
    if (n > 0) return {Io::ok, size_t(n)};
    if (n == 0) return {Io::closed};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::wantRead};
    return {fail("recv", errno)};
  }

  // May take only part of the data; n says how much. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of SIGPIPE.
  IoResult write(const uint8_t* data, size_t len) override {
    ssize_t n = ::send(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {Io::ok, size_t(n)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::wantWrite};
    return {fail("send", errno)};
  }

  Io shutdownWrite() override {
    // ENOTCONN means the connection is already gone, so there is no sending side left to end.
    if (::shutdown(fd_, SHUT_WR) < 0 && errno != ENOTCONN) return fail("shutdown", errno);
    return Io::ok;
  }

  std::string error() const override { return error_; }

 private:
  Io fail(const char* what, int err) {
    error_ = sysText(what, err);
    return Io::failed;
  }

  int fd_;
  bool connected_ = false;
  std::string error_;
};

class PlainSecurity final : public StreamSecurity {
 public:
  // Hands the stream back unchanged, so its handshake is the TCP connect alone.
  quarlo::Result<std::unique_ptr<Stream>> secure(std::unique_ptr<Stream> raw) const override {
    return quarlo::Result<std::unique_ptr<Stream>>(std::move(raw));
  }
};

}  // namespace

// Starts a connect and returns without waiting for it; the caller drives handshake() to learn the
// outcome. An address that is neither IPv4 nor IPv6 is refused before a socket is made.
quarlo::Result<std::unique_ptr<Stream>> openTcp(const platform::IpAddress& addr, uint16_t port, uint32_t mark) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, addr.bytes.data(), 4);
    len = sizeof *sin;
  } else if (addr.v6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, addr.bytes.data(), 16);
    len = sizeof *sin6;
  } else {
    return quarlo::Error("нет адреса сервера");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return quarlo::Error(sysText("socket", errno));
  // From here the stream owns the descriptor, so each error return below closes it.
  auto stream = std::make_unique<TcpStream>(fd);
  // The mark has to be set before connect(), or the first SYN would leave without it.
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
    return quarlo::Error(sysText("SO_MARK", errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final here.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 && errno != EINPROGRESS)
    return quarlo::Error(sysText("connect", errno));
  return std::unique_ptr<Stream>(std::move(stream));
}

std::unique_ptr<StreamSecurity> plainSecurity() { return std::make_unique<PlainSecurity>(); }

}  // namespace proxy
