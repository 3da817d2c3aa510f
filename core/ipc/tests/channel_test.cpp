// The channel over a real Unix socket: framing, limits, time-outs and the owner check.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "ipc_testing.h"
#include "test_support.h"

namespace {

using ipc::testing::request;
using platform::testing::rawConnect;
using platform::testing::sendAll;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary folder with the channel path pointed into it through QUARLO_PIPE.
class ChannelDir {
 public:
  ChannelDir() : path_(dir_ / "q.sock") { setenv("QUARLO_PIPE", path_.c_str(), 1); }
  ~ChannelDir() { unsetenv("QUARLO_PIPE"); }
  const std::string& path() const { return path_; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  platform::testing::TempDir dir_{"ipc"};
  std::string path_;
};

// The real listener with an accept loop that runs Serve per connection, as the service does.
class TestServer {
 public:
  explicit TestServer(ipc::Handler handler) : handler_(std::move(handler)) {
    auto l = ipc::Listen();
    if (!l.ok()) throw std::runtime_error(l.error.text);
    listener_ = std::move(l.value);
    loop_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->accept();
        if (!conn.ok()) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c = std::shared_ptr<ipc::Conn>(std::move(conn.value))] {
          ipc::Serve(*c, handler_);
          served_++;
        });
      }
    });
  }
  ~TestServer() {
    listener_->close();
    loop_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }
  int served() const { return served_.load(); }

 private:
  ipc::Handler handler_;
  std::unique_ptr<ipc::Listener> listener_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::atomic<int> served_{0};
};

// Everything the server sends until it closes (or 5 s pass, which fails the caller's check).
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return out + "<no close>";
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

ipc::Resp echo(ipc::Req req) {
  ipc::Resp r;
  r.stats = "cmd=" + req.cmd + " conf=" + std::to_string(req.conf.size()) + " pid=" + std::to_string(req.pid);
  return r;
}

TEST(Channel, CallGetsOneAnswerAndTheServerLearnsThePid) {
  ChannelDir dir;
  TestServer server(echo);
  auto r = ipc::Call(request("status"), 2s);
  ASSERT_TRUE(r.ok()) << r.error.text;
  EXPECT_EQ(r.value.stats, "cmd=status conf=0 pid=" + std::to_string(getpid()));

  // The socket is open to every local user, its folder only writable by its owner.
  struct stat st{};
  ASSERT_EQ(lstat(dir.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(Channel, RawExchangesFollowTheFraming) {
  ChannelDir dir;
  TestServer server([](ipc::Req req) {
    if (req.cmd == "boom") throw std::runtime_error("handler failed");
    return echo(std::move(req));
  });

  // A request line just under the limit (its line feed makes it exactly 1,048,576 bytes) is served.
  std::string head = R"({"cmd":"status","conf":")";
  std::string tail = R"("})";
  std::string full = head + std::string(ipc::kMaxRequest - 1 - head.size() - tail.size(), 'x') + tail + "\n";
  ASSERT_EQ(full.size(), ipc::kMaxRequest);

  struct Case {
    const char* name;
    std::string bytes;
    bool halfClose;  // the client stops sending without closing
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"status", "{\"cmd\":\"status\"}\n", false, "{\"stats\":\"cmd=status conf=0 pid=" + std::to_string(getpid()) + "\"}\n"},
      {"bytes after the line feed are ignored", "{\"cmd\":\"x\"}\n{\"cmd\":\"y\"}\n", false,
       "{\"stats\":\"cmd=x conf=0 pid=" + std::to_string(getpid()) + "\"}\n"},
      {"limit with its line feed", full, false,
       "{\"stats\":\"cmd=status conf=" + std::to_string(ipc::kMaxRequest - 1 - head.size() - tail.size()) +
           " pid=" + std::to_string(getpid()) + "\"}\n"},
      {"limit without a line feed", std::string(ipc::kMaxRequest, 'a'), false, ""},
      {"line feed one byte past the limit", std::string(ipc::kMaxRequest, ' ') + "\n", false, ""},
      {"cut off before the line feed", "{\"cmd\":\"status\"}", true, ""},
      {"nothing at all: the first byte's deadline closes it", "", false, ""},
      {"not JSON", "hello\n", false, ""},
      {"cmd of the wrong type", "{\"cmd\":[\"status\"]}\n", false, ""},
      {"handler throws", "{\"cmd\":\"boom\"}\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = rawConnect(dir.path());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.bytes);
    if (c.halfClose) shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd), c.answer);
    close(fd);
  }
  // None of the bad ones stopped the server.
  auto r = ipc::Call(request("after"), 2s);
  ASSERT_TRUE(r.ok()) << r.error.text;
  EXPECT_EQ(r.value.stats.rfind("cmd=after", 0), 0u);
}

TEST(Channel, NobodyServingIsCodeTwoAtOnce) {
  ChannelDir dir;
  for (bool leaveSocketFile : {false, true}) {
    SCOPED_TRACE(leaveSocketFile ? "socket file nobody listens on" : "no socket file");
    if (leaveSocketFile) {
      ASSERT_TRUE(platform::testing::leaveStaleSocket(dir.path()));
    }
    auto started = std::chrono::steady_clock::now();
    auto r = ipc::Call(request("status"), 10s);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.code, ipc::kNotRunning) << r.error.text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not the time-out
    EXPECT_TRUE(r.value.stats.empty() && r.value.error.empty());
  }
  // The next server replaces the stale file.
  TestServer server(echo);
  EXPECT_TRUE(ipc::Call(request("status"), 2s).ok());
}

// A second server on the same path fails its start and leaves the running one as it is: the
// socket file, and every answer. Only a socket nobody answers on is replaced.
TEST(Channel, OneServerPerChannel) {
  ChannelDir dir;
  {
    TestServer first(echo);
    auto second = ipc::Listen();
    ASSERT_FALSE(second.ok()) << "two listeners on one path";
    EXPECT_EQ(second.error.text, "канал службы: служба уже запущена (" + dir.path() + ")");
    EXPECT_EQ(second.error.text.find('\n'), std::string::npos);
    EXPECT_TRUE(ipc::Call(request("status"), 2s).ok()) << "the running server still answers";
  }
  {
    // A server that does not take the channel's lock (an older build) is found by connecting.
    int raw = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, dir.path().data(), dir.path().size());
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(raw, 4), 0);
    struct stat before{};
    ASSERT_EQ(lstat(dir.path().c_str(), &before), 0);
    auto second = ipc::Listen();
    EXPECT_FALSE(second.ok());
    struct stat after{};
    ASSERT_EQ(lstat(dir.path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the answering socket was replaced";
    close(raw);
  }
  // The socket it left nobody answers on: that one is stale and the next server takes over.
  // Eight starts at once: exactly one of them gets the channel.
  std::atomic<int> won{0}, refused{0};
  std::vector<std::unique_ptr<ipc::Listener>> kept(8);
  std::vector<std::thread> starts;
  for (int i = 0; i < 8; ++i) {
    starts.emplace_back([&, i] {
      auto l = ipc::Listen();
      if (l.ok()) {
        kept[static_cast<size_t>(i)] = std::move(l.value);
        ++won;
      } else if (l.error.text.find("служба уже запущена") != std::string::npos) {
        ++refused;
      }
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

TEST(Channel, TimeOutCoversTheWholeExchange) {
  ChannelDir dir;
  auto l = ipc::Listen();
  ASSERT_TRUE(l.ok()) << l.error.text;
  // Accepts and never answers.
  std::unique_ptr<ipc::Conn> held;
  std::thread acceptor([&] {
    auto c = l.value->accept();
    if (c.ok()) held = std::move(c.value);
  });
  auto started = std::chrono::steady_clock::now();
  auto r = ipc::Call(request("status"), 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  acceptor.join();
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.code, ipc::kNotRunning);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}

// A process without system rights that took the channel's name first: the client refuses it
// before writing anything, so a tunnel configuration never reaches it.
TEST(Channel, ServerWithoutSystemRightsIsRefusedBeforeAnyWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ChannelDir dir;
  ASSERT_EQ(chown(dir.dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  int ready[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, dir.path().data(), dir.path().size());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(11);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(12);
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) _exit(13);
    // Count what the client sends until it hangs up (or 5 s pass).
    long total = 0;
    char buf[4096];
    for (;;) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t r = read(conn, buf, sizeof buf);
      if (r <= 0) break;
      total += r;
    }
    if (write(report[1], &total, sizeof total) != sizeof total) _exit(14);
    _exit(0);
  }
  close(ready[1]);
  close(report[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "fake server did not start";

  auto r = ipc::Call(request("up", "[Interface]\nPrivateKey = secret\n"), 3s);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error.text, "канал службы занят другим процессом");

  long received = -1;
  EXPECT_EQ(read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "the client wrote to a server it should have refused";
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ready[0]);
  close(report[0]);
}

}  // namespace
