// Who may use the control channel, and what a flood costs: the real listener and the real
// service, with local users played by child processes that take their user IDs, and logind's
// records of who is signed in set by the test (the program runs in namespaces of its own).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "ipc_testing.h"
#include "own_namespaces.h"
#include "svc/service.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ipc::testing::request;
using platform::testing::FakeLogind;
using platform::testing::TempDir;
namespace fs = std::filesystem;

// Users of this machine as logind sees them: two signed in, one whose only session is in
// the background (neither active nor on a seat), and the system's nobody.
constexpr uid_t kSessionUser = 4001;
constexpr uid_t kSecondUser = 4002;
constexpr uid_t kSeatUser = 4003;
constexpr uid_t kBackgroundUser = 4004;

uid_t nobodyUid() {
  const passwd* p = ::getpwnam("nobody");
  return p ? p->pw_uid : 65534;
}

void signInUsers(const FakeLogind& logind) {
  logind.signIn(kSessionUser, "ACTIVE_SESSIONS=c1\nONLINE_SESSIONS=c1\n");
  logind.signIn(kSecondUser, "ACTIVE_SESSIONS=c2\nONLINE_SESSIONS=c2\n");
  logind.signIn(kSeatUser, "ONLINE_SEATS=seat0\n");
  logind.signIn(kBackgroundUser, "ONLINE_SESSIONS=c4\n");
}

// Child processes run only async-signal-safe calls before exec or exit: the parent may have threads.
bool becomeUser(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

int connectTo(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

enum Outcome { kAnswered = 0, kClosedAtOnce = 1, kNoConnect = 2, kHeld = 3 };

// As uid: one "status" request; whether it was answered, or closed without an answer, or
// neither within waitMs.
int exchangeAs(uid_t uid, const std::string& path, int waitMs = 3000) {
  const sockaddr_un addr = addressOf(path);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!becomeUser(uid)) ::_exit(9);
    int fd = connectTo(addr);
    if (fd < 0) ::_exit(kNoConnect);
    const char req[] = "{\"cmd\":\"status\"}\n";
    [[maybe_unused]] ssize_t w = ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[256];
    size_t got = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) ::_exit(kHeld);
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof buf) break;
    }
    ::_exit(got > 0 && buf[got - 1] == '\n' ? kAnswered : kClosedAtOnce);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ChannelAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logind_.ok());
    signInUsers(logind_);
    // Every user may reach the socket file; the listener decides who is served.
    ::chmod(dir_.path().c_str(), 0755);
    ::setenv("QUARLO_PIPE", path_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUARLO_PIPE"); }

  FakeLogind logind_;
  TempDir dir_{"access"};
  std::string path_ = dir_ / "q.sock";
};

TEST_F(ChannelAccess, OnlyTheSystemAndUsersSignedInHereAreServed) {
  auto listening = ipc::Listen();
  ASSERT_TRUE(listening.ok()) << listening.error.text;
  std::unique_ptr<ipc::Listener> listener = std::move(listening.value);
  std::mutex mu;
  std::vector<std::string> served;
  std::vector<std::thread> workers;
  std::thread loop([&] {
    for (;;) {
      auto conn = listener->accept();
      if (!conn.ok()) return;
      workers.emplace_back([&, c = std::shared_ptr<ipc::Conn>(std::move(conn.value))] {
        ipc::Serve(*c, [&](ipc::Req) {
          std::lock_guard lock(mu);
          served.push_back(c->peerAccount().id);
          return ipc::Resp{};
        });
      });
    }
  });

  struct Case {
    const char* who;
    uid_t uid;
    int outcome;
  };
  const Case cases[] = {
      {"root", 0, kAnswered},
      {"a user with an active session", kSessionUser, kAnswered},
      {"a user on a seat", kSeatUser, kAnswered},
      {"a user whose session is only in the background", kBackgroundUser, kClosedAtOnce},
      {"nobody", nobodyUid(), kClosedAtOnce},
      {"an account logind does not know", 4999, kClosedAtOnce},
  };
  for (const auto& c : cases) EXPECT_EQ(exchangeAs(c.uid, path_), c.outcome) << c.who;

  listener->close();
  loop.join();
  for (auto& w : workers) w.join();
  // The handler saw exactly the admitted ones, each under its own account.
  EXPECT_EQ(served, (std::vector<std::string>{"0", std::to_string(kSessionUser), std::to_string(kSeatUser)}));
}

// As uid, until killed: opens `count` connections with half a request each and holds them;
// about three times a second writes how many of them the server has not closed to `report`.
pid_t flood(uid_t uid, const std::string& path, int count, const std::string& report) {
  const sockaddr_un addr = addressOf(path);
  const std::string reportPath = report;
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lots{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
    if (::setrlimit(RLIMIT_NOFILE, &lots) != 0 || !becomeUser(uid)) ::_exit(9);
    static int fds[4096];
    int open = 0;
    for (int i = 0; i < count && i < 4096; ++i) {
      int fd = connectTo(addr);
      if (fd < 0) continue;
      const char half[] = "{\"cmd\":\"sta";
      [[maybe_unused]] ssize_t w = ::send(fd, half, sizeof half - 1, MSG_NOSIGNAL);
      fds[open++] = fd;
    }
    for (;;) {
      struct timespec moment{0, 300 * 1000 * 1000};
      ::nanosleep(&moment, nullptr);
      int held = 0;
      for (int i = 0; i < open; ++i) {
        pollfd p{fds[i], POLLIN, 0};
        // Readable here means the server closed it: end of data.
        if (::poll(&p, 1, 0) == 0) ++held;
      }
      int f = ::open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (f < 0) continue;
      char digits[16], text[16];
      int len = 0;
      int v = held;
      do digits[len++] = static_cast<char>('0' + v % 10); while ((v /= 10) > 0);
      for (int i = 0; i < len; ++i) text[i] = digits[len - 1 - i];
      [[maybe_unused]] ssize_t w = ::write(f, text, static_cast<size_t>(len));
      ::close(f);
    }
  }
  return pid;
}

int countEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

int readNumber(const std::string& path) {
  std::ifstream in(path);
  int n = -1;
  in >> n;
  return n;
}

TEST_F(ChannelAccess, FloodsByOtherUsersNeitherStarveOthersNorGrowTheService) {
  // The real service, limited to 1,024 open files.
  const std::string state = dir_ / "state";
  pid_t service = ::fork();
  if (service == 0) {
    rlimit files{1024, 1024};
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::setenv("STATE_DIRECTORY", state.c_str(), 1);
    ::execl(QUARLO_SERVICE_BINARY, QUARLO_SERVICE_BINARY, "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(service, 0);
  ASSERT_TRUE(ipc::testing::answers());
  const int threads0 = threadsOf(service);
  const int files0 = countEntries("/proc/" + std::to_string(service) + "/fd");

  // Nobody tries 1,100 half-sent requests; a second signed-in user does the same and so
  // holds as many as one account may.
  const std::string reports = dir_ / "reports";
  fs::create_directories(reports);
  ::chmod(reports.c_str(), 0777);  // the flooding users write their counts here
  const std::string nobodyReport = reports + "/nobody-held";
  const std::string secondReport = reports + "/second-held";
  const pid_t nobody = flood(nobodyUid(), path_, 1100, nobodyReport);
  const pid_t second = flood(kSecondUser, path_, 1100, secondReport);

  int maxThreads = threads0, maxFiles = files0, rounds = 0;
  std::vector<std::string> slow;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    ++rounds;
    auto root = ipc::Call(request("status"), 1s);
    if (!root.ok()) slow.push_back("root: " + root.error.text);
    if (exchangeAs(kSessionUser, path_, 1000) != kAnswered) slow.push_back("the session user");
    maxThreads = std::max(maxThreads, threadsOf(service));
    maxFiles = std::max(maxFiles, countEntries("/proc/" + std::to_string(service) + "/fd"));
    std::this_thread::sleep_for(50ms);
  }
  const int nobodyHeld = readNumber(nobodyReport);
  const int secondHeld = readNumber(secondReport);
  for (pid_t p : {nobody, second}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  ::kill(service, SIGTERM);
  int status = 0;
  ::waitpid(service, &status, 0);

  EXPECT_TRUE(slow.empty()) << slow.size() << " of " << 2 * rounds << " status requests went unanswered within 1 s, first: "
                            << (slow.empty() ? "" : slow.front());
  EXPECT_EQ(nobodyHeld, 0) << "nobody's connections are closed at once";
  EXPECT_EQ(secondHeld, svc::kMaxPerAccount) << "a signed-in user holds at most the per-account share";
  // One thread and one descriptor per held connection, and a few for the probes in flight.
  EXPECT_LE(maxThreads, threads0 + svc::kMaxPerAccount + 3) << "threads at start " << threads0;
  EXPECT_LE(maxFiles, files0 + svc::kMaxPerAccount + 3) << "descriptors at start " << files0;
}

}  // namespace
