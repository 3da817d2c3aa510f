// The control channel on Linux: a Unix stream socket. The service's folder is root's and 0755,
// the socket 0666 so every local user can reach it; who is who is learned from the kernel's
// peer credentials, never from anything the peer says, and the listener admits only those the
// pipe's access list admits on Windows.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "local_access.h"
#include "platform/local_channel.h"

namespace platform {
namespace {

using quarlo::Error;
using quarlo::Result;

Error sysError(const char* what, int err) {
  return Error(std::string("канал службы: ") + what + ": " + strerror(err), err);
}

// Milliseconds left for poll(); 0 once the deadline has passed.
int msLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 1 << 30) return 1 << 30;
  return static_cast<int>(left.count()) + 1;  // round up so we never wake a hair early
}

// Waits until fd is ready for events or the deadline passes.
Error waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = msLeft(deadline);
    if (ms == 0) return Error("канал службы: время ожидания истекло", ETIMEDOUT);
    int r = ::poll(&p, 1, ms);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return sysError("poll", errno);
  }
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

class UnixConn final : public LocalConn {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  ~UnixConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> readSome(char* buf, size_t n, Deadline deadline) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("чтение", errno);
      if (Error e = waitFor(fd_, POLLIN, deadline)) return e;
    }
  }

  Error writeAll(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sysError("запись", errno);
      if (Error e = waitFor(fd_, POLLOUT, deadline)) return e;
    }
    return {};
  }

  uint32_t peerPid() override {
    ucred cred{};
    if (!peerCred(cred)) return 0;
    return cred.pid > 0 ? static_cast<uint32_t>(cred.pid) : 0;
  }

  PeerAccount peerAccount() override {
    ucred cred{};
    if (!peerCred(cred)) return {};
    return {std::to_string(cred.uid), cred.uid == 0};
  }

  Error peerIsSystem() override {
    if (fd_ < 0) return Error("канал службы: нет дескриптора");
    ucred cred{};
    if (!peerCred(cred)) return sysError("владелец", errno);
    // For the connecting side the kernel reports the credentials the server had at listen().
    if (cred.uid != 0) return Error("канал службы занят другим процессом");
    return {};
  }

  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool peerCred(ucred& cred) {
    socklen_t len = sizeof cred;
    return ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
  }

  int fd_;
};

class UnixListener final : public LocalListener {
 public:
  UnixListener(int fd, int wake, int lock, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), wake_(wake), lock_(lock), path_(std::move(path)), dev_(dev), ino_(ino) {}

  ~UnixListener() override {
    close();
    // Remove our socket file, unless a newer server has already put its own in its place.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    ::close(fd_);
    ::close(wake_);
    ::close(lock_);  // last: the next server may come once our socket is gone
  }

  Result<std::unique_ptr<LocalConn>> accept() override {
    for (;;) {
      if (closed_.load()) return Error("канал службы закрыт");
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return sysError("poll", errno);
      }
      if (closed_.load() || (p[1].revents & POLLIN)) return Error("канал службы закрыт");
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        if (admitted(c)) return std::unique_ptr<LocalConn>(new UnixConn(c));
        // Cut off at once: no thread, no read, nothing held for a caller who may not be here.
        ::close(c);
        continue;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return sysError("accept", errno);
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
  }

 private:
  static bool admitted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return admittedToChannel(cred.uid);
  }

  int fd_;
  int wake_;
  int lock_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  std::atomic<bool> closed_{false};
};

// The folder holding the socket: created 0755 when missing.
Error prepareFolder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = path.substr(0, slash);
  if (::mkdir(dir.c_str(), 0755) == 0) {
    ::chmod(dir.c_str(), 0755);  // the umask must not narrow it
    return {};
  }
  if (errno == EEXIST) return {};
  return sysError("папка", errno);
}

Error alreadyServed(const std::string& path) {
  return Error("канал службы: служба уже запущена (" + path + ")", EADDRINUSE);
}

// No error when the socket at path is stale: a connection to it is refused.
Error probeExisting(const sockaddr_un& addr, const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket", errno);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  int err = r == 0 ? 0 : errno;
  ::close(fd);
  // A full backlog is a server too, only a busy one.
  if (r == 0 || err == EAGAIN) return alreadyServed(path);
  if (err == ECONNREFUSED || err == ENOENT) return {};
  return sysError("проверка старого сокета", err);
}

}  // namespace

std::string defaultChannelPath() { return "/run/quarlo/quarlo.sock"; }

Result<std::unique_ptr<LocalListener>> listenLocal(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return Error("канал службы: путь слишком длинный или пустой: " + path);
  if (Error e = prepareFolder(path)) return e;

  // One server per channel. The lock beside the socket is held for the listener's whole life,
  // so two starts at once cannot both find the old socket stale and both take the path.
  int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return sysError("замок канала", errno);
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock);
    if (err == EWOULDBLOCK) return alreadyServed(path);
    return sysError("замок канала", err);
  }
  auto fail = [&](Error e) {
    ::close(lock);
    return e;
  };

  // A socket file nobody answers on was left by an earlier run; one somebody answers on (a
  // server that does not take the lock) is never taken over; anything else is not ours.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(Error("канал службы: по пути лежит не сокет: " + path));
    if (Error e = probeExisting(addr, path)) return fail(e);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("удаление старого сокета", errno));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = sysError("bind", errno);
    ::close(fd);
    return fail(e);
  }
  // Before listen(): nobody can connect until the mode is final.
  if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    Error e = sysError("listen", errno);
    ::unlink(path.c_str());
    ::close(fd);
    return fail(e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = sysError("eventfd", errno);
    ::unlink(path.c_str());
    ::close(fd);
    return fail(e);
  }
  return std::unique_ptr<LocalListener>(new UnixListener(fd, wake, lock, path, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<LocalConn>> connectLocal(const std::string& path, Deadline deadline) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return Error("канал службы: путь слишком длинный или пустой: " + path);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return sysError("socket", errno);
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return std::unique_ptr<LocalConn>(new UnixConn(fd));
    int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) {
      return Error("канал службы: служба не запущена (" + std::string(strerror(err)) + ")", kChannelMissing);
    }
    // A full backlog is the busy pipe of the other platform: wait for room until the deadline.
    if (err != EAGAIN) return sysError("connect", err);
    if (msLeft(deadline) == 0) return Error("канал службы: время ожидания истекло", ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform
