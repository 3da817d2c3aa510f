// The quarlo-service program itself: its command line, and its life under systemd as far as
// this machine allows (the notify protocol is served here by the test).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Starts the built service program as a child process and judges it from outside, by its exit
// status, its error output, its notify messages and the files it leaves. spawn() connects the
// child's error output to a pipe, drain() reads that pipe to its end, and run() joins both with
// waiting for the exit. Tests that must act while the program is alive, such as sending it a
// signal, call spawn() themselves. NotifySocket plays the receiving side of the systemd notify
// protocol.
struct Outcome {
  int exit = -1;
  std::string err;
};

// Returns the child's pid, or -1 if no process could be made. The caller takes over the read end
// in errFd and has to drain it and wait for the child. The given variables are added to the
// inherited environment.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int* errFd) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    // Holds bare pointers into bin and args, which stay alive until execv replaces the process.
    std::vector<char*> argv;
    std::string bin = QUARLO_SERVICE_BINARY;
    argv.push_back(bin.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  *errFd = p[0];
  return pid;
}

// Reads until all write ends are closed, which normally means the child has exited, and then
// closes the descriptor.
std::string drain(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  int errFd = -1;
  pid_t pid = spawn(args, env, &errFd);
  Outcome o;
  // Reading comes before waiting: a child that filled the pipe would block on its write and never
  // exit.
  o.err = drain(errFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is given as -1, which matches none of the
  // expected values.
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

using platform::testing::TempDir;

TEST(ServiceProgram, UsageForAnythingButTheThreeCommands) {
  // The first argument decides, so "run" after "--help" does not count, and names are matched with
  // case.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {""}, {"start"}, {"INSTALL"}, {"--help", "run"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.err, "команды: install | uninstall | run\n");
  }
}

// The bus address points to a socket that does not exist, so connecting fails whatever runs on
// this machine.
TEST(ServiceProgram, CommandsFailWithOneLineWhenNoManagerAnswers) {
  const TempDir dir("prog");
  const std::map<std::string, std::string> env = {
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
      {"STATE_DIRECTORY", (dir.path() / "data").string()}};
  fs::create_directories(dir.path() / "data");
  for (const char* cmd : {"install", "uninstall"}) {
    const Outcome o = run({cmd}, env);
    EXPECT_EQ(o.exit, 1) << cmd;
    // Needed for the next check: with empty output, size() - 1 would wrap round to npos and equal
    // the failed find.
    ASSERT_FALSE(o.err.empty()) << cmd;
    // The first line break is also the last character, so there is exactly one line.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << cmd << ": " << o.err;
    EXPECT_NE(o.err.find("systemd"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "data")) << "an uninstall that cannot reach the manager deletes nothing";
}

// The datagrams a notify-type service sends to $NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // A datagram socket keeps message borders, so one recv gives one whole message.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // One byte less than the field is copied; the structure was zeroed, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() { ::close(fd_); }
  // Next message within ms, or "" on time-out.
  std::string next(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "";
    char buf[1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceProgram, UnderSystemdReportsReadyAndStoppingAndKeepsTheWantedState) {
  const TempDir dir("prog");
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // The tunnel is wanted but its conf cannot be used. The program must still report that it is
  // ready, and must not drop the wish.
  const std::string wanted = "{\"conf\":\"не конфигурация\",\"ports\":\"\",\"want\":true}";
  std::ofstream(data / "state.json") << wanted;
  // Bound before the program starts, so that its first message finds a receiver.
  NotifySocket notify((dir.path() / "notify").string());
  int errFd = -1;
  // The command line is ignored under the manager: "install" here must not install anything.
  pid_t pid = spawn({"install"},
                    {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
                     {"NOTIFY_SOCKET", (dir.path() / "notify").string()},
                     {"QUARLO_PIPE", (dir.path() / "quarlo.sock").string()},
                     {"STATE_DIRECTORY", data.string()}},
                    &errFd);
  // Also guards the kill below, since a pid of -1 would signal every process the test is allowed
  // to reach.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(notify.next(10000), "READY=1");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(notify.next(10000), "STOPPING=1");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // What the child wrote stays in the pipe after its exit, so it can still be read here and shown
  // if a check fails.
  const std::string err = drain(errFd);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  std::ifstream in(data / "state.json");
  std::stringstream kept;
  kept << in.rdbuf();
  // Compared byte for byte with what the test wrote.
  EXPECT_EQ(kept.str(), wanted) << "a stop keeps the wanted state";
}

// A body that ends by itself with its error (here: no channel to serve) ends the process with
// status 1, the one status the unit does not restart, and says why in one line.
TEST(ServiceProgram, UnderSystemdABodyEndingWithItsErrorExitsWithStatusOne) {
  const TempDir dir("prog");
  const fs::path notASocket = dir.path() / "quarlo.sock";
  // An ordinary file where the socket should be, so the channel cannot be opened.
  std::ofstream(notASocket) << "x";
  NotifySocket notify((dir.path() / "notify").string());
  const Outcome o = run({}, {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
                             {"NOTIFY_SOCKET", (dir.path() / "notify").string()},
                             {"QUARLO_PIPE", notASocket.string()},
                             {"STATE_DIRECTORY", (dir.path() / "data").string()}});
  EXPECT_EQ(o.exit, 1);
  // The whole output is compared, so nothing else may be printed beside this line.
  EXPECT_EQ(o.err, "канал службы: по пути лежит не сокет: " + notASocket.string() + "\n");
}

}  // namespace
