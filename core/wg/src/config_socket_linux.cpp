// The configuration protocol on /var/run/wireguard/NAME.sock, where the standard tools look.
// Only root may connect (the folder and the socket are private to the owner).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "wg/device.h"
#include "thread_name.h"

namespace wg {
namespace {

constexpr const char* kSocketDir = "/var/run/wireguard";
// A connection whose unanswered input grows past this 1 MiB is closed without a reply.
constexpr size_t kMaxRequest = 1 << 20;

// One thread accepts and serves, one connection at a time. The eventfd is its stop signal, watched
// both while waiting for a client and while waiting for a request.
class SocketServer : public ConfigServer {
 public:
  SocketServer(Device& dev, int fd, int wake, std::string path)
      : dev_(dev), fd_(fd), wake_(wake), path_(std::move(path)) {
    // Started in the body, once the descriptors and the path it uses are set.
    thread_ = std::thread([this] {
      nameThisThread("wg-config");
      try {
        acceptLoop();
      } catch (...) {
      }
    });
  }
  ~SocketServer() override {
    // The thread never reads the eventfd, so it stays readable: serve() returns on it and
    // acceptLoop() then sees it too. The join must come before the descriptors are closed.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_);
    unlink(path_.c_str());
  }
  std::string path() const override { return path_; }

 private:
  void acceptLoop() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  // Requests end with an empty line; a connection may carry several.
  void serve(int c) {
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = requestEnd(buf)) == std::string::npos) {
        pollfd fds[2] = {{c, POLLIN, 0}, {wake_, POLLIN, 0}};
        // A client silent for five seconds is dropped, since the next one has to wait for it.
        if (poll(fds, 2, 5000) <= 0 || fds[1].revents) return;
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, size_t(n));
        if (buf.size() > kMaxRequest) return;
      }
      std::string answer = answerConfigRequest(dev_, std::string_view(buf).substr(0, end));
      // What follows the answered request stays in the buffer, so requests sent back to back are
      // answered in order.
      buf.erase(0, end);
      size_t off = 0;
      while (off < answer.size()) {
        // MSG_NOSIGNAL makes a client that has gone away an error here instead of a SIGPIPE to the
        // process.
        ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
      }
    }
  }

  // Returns the length including the empty line: "get=1\n\n" gives 7. A lone leading newline
  // counts as a request of its own, of length 1.
  static size_t requestEnd(const std::string& b) {
    if (b.starts_with("\n")) return 1;
    size_t p = b.find("\n\n");
    return p == std::string::npos ? p : p + 2;
  }

  Device& dev_;
  int fd_, wake_;
  std::string path_;
  std::thread thread_;
};

quarlo::Error sysError(const std::string& what) {
  // Saved first, as building the message may change errno.
  int e = errno;
  return quarlo::Error(what + ": " + std::strerror(e), e);
}

}  // namespace

quarlo::Result<std::unique_ptr<ConfigServer>> serveConfig(Device& device, const std::string& name) {
  // The name becomes part of a path, so it must not lead out of the folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return quarlo::Error("invalid interface name \"" + name + "\"", EINVAL);
  // The result is ignored because the folder usually exists; if it could not be made, bind() fails
  // below.
  mkdir(kSocketDir, 0755);
  std::string path = std::string(kSocketDir) + "/" + name + ".sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte field, 83 characters remain for the
  // name.
  if (path.size() >= sizeof sa.sun_path) return quarlo::Error("socket path too long", ENAMETOOLONG);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  // A socket file nobody answers on is left over from a crash and may go; a live one may not.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::close(fd);
    return quarlo::Error(path + " is in use by another device", EADDRINUSE);
  }
  ::close(fd);
  unlink(path.c_str());
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  // Nobody can connect before listen(), so tightening the mode in between leaves no window.
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc == 0) rc = chmod(path.c_str(), 0600);
  if (rc < 0 || listen(fd, 16) < 0) {
    // Taken before close(), which may overwrite errno.
    auto e = sysError(path);
    ::close(fd);
    return e;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto e = sysError("eventfd");
    ::close(fd);
    unlink(path.c_str());
    return e;
  }
  // From here the server owns both descriptors and the socket file.
  return std::unique_ptr<ConfigServer>(new SocketServer(device, fd, wake, path));
}

}  // namespace wg
