/*
 * Gives the tests their Linux side of channels, environment variables and folder checks. A channel
 * here is a Unix socket path: tests connect to it raw, leave a dead socket on it, or occupy it
 * with a plain file. RawConn::open gets a descriptor from rawConnect and hands it to a connection
 * object, which sends through sendAll and closes it at the end.
 */
#include "test_support.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace platform::testing {
namespace {

// Owns fd_ and closes it on destruction, so nobody else may close it.
class UnixRawConn final : public RawConn {
 public:
  explicit UnixRawConn(int fd) : fd_(fd) {}
  ~UnixRawConn() override { ::close(fd_); }
  void send(const std::string& data) override { sendAll(fd_, data); }
  // Closes only the sending half: the peer sees the end of input, and its answer can still be
  // read.
  void finishSending() override { ::shutdown(fd_, SHUT_WR); }
  std::string readToEnd(std::chrono::milliseconds limit) override {
    std::string out;
    char buf[4096];
    // The limit covers the whole read, not each wait: with 500 ms, data arriving after 200 leaves
    // 300 for the next poll.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The mark lets a test tell a peer that kept the connection open from one that closed it;
      // what had arrived is kept in front.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<no close>";
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close and a receive error both end the text here, without the mark.
      if (r <= 0) return out;
      out.append(buf, static_cast<size_t>(r));
    }
  }

 private:
  int fd_;
};

// An ordinary file in the channel's place. intact() compares the content, so it notices a file
// that was removed, replaced or rewritten.
class FileBlocker final : public ChannelBlocker {
 public:
  explicit FileBlocker(std::string path) : path_(std::move(path)) { std::ofstream(path_) << "x"; }
  bool intact() override { return readFile(path_) == "x"; }

 private:
  std::string path_;
};

}  // namespace

unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }
void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::string channelIn(const TempDir& dir) { return dir / "q.sock"; }

std::unique_ptr<RawConn> RawConn::open(const std::string& channel) {
  int fd = rawConnect(channel);
  if (fd < 0) return nullptr;
  return std::make_unique<UnixRawConn>(fd);
}

bool leaveStaleChannel(const std::string& channel) { return leaveStaleSocket(channel); }

std::unique_ptr<ChannelBlocker> ChannelBlocker::at(const std::string& channel) {
  return std::make_unique<FileBlocker>(channel);
}

// The permission bits must be exactly 0700, so 0750 fails and so does 0600. A missing folder gives
// false.
bool isPrivateFolder(const std::string& folder) {
  struct stat st{};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
}

// The caller owns the descriptor returned. The zeroed address supplies the end of the path, so
// path must be shorter than sun_path.
int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closing a bound socket does not remove its file, so the path stays behind with nobody listening.
// False when the bind fails, as it does if the path already exists.
bool leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// send may take only part: if 4 of 10 bytes go, the next round starts at offset 4. MSG_NOSIGNAL
// keeps a closed peer from killing the test with SIGPIPE; the rest is then dropped silently.
void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace platform::testing
