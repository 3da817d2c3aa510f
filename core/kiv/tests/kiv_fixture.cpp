/*
 * Gives tests of the bridge library something to load and something to talk to. Kiv opens one copy
 * of the library, and the three servers stand behind its channel: the real service as a child
 * process, a scripted one on a thread of the test, and a process of the user nobody that only
 * counts bytes. The library shares the test's environment, so the channel path has to be in
 * QUARLO_PIPE before a call; RealService sets it itself, the other two leave that to useChannel.
 * Each server's destructor ends its process or thread.
 */
#include "kiv_fixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kivtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Kiv::Kiv(const std::string& path) {
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(dlerror());
  // A missing name throws here, so a constructed Kiv has no null export.
  lookUp([this](const char* name) {
    void* f = dlsym(handle, name);
    if (!f) throw std::runtime_error(std::string("missing export ") + name);
    return f;
  });
}

Kiv::~Kiv() {
  if (handle) dlclose(handle);
}

void useChannel(const std::string& socket) { ::setenv("QUARLO_PIPE", socket.c_str(), 1); }

RealService::RealService(const std::string& binary, const std::string& socket, const std::string& stateDir) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("QUARLO_PIPE", socket.c_str(), 1);
    ::setenv("STATE_DIRECTORY", stateDir.c_str(), 1);
    ::execl(binary.c_str(), binary.c_str(), "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed exec shows up only as a child that never answers: the loop below then runs out of
  // tries. When tries fail at once, that takes about 5 s (200 times 25 ms).
  if (pid_ < 0) return;
  // Ask the way the library would, until it answers (bounded).
  useChannel(socket);
  ipc::Req status;
  status.cmd = "status";
  for (int i = 0; i < 200 && !answering_; ++i) {
    answering_ = ipc::Call(status, 1s).ok();
    if (!answering_) std::this_thread::sleep_for(25ms);
  }
}

RealService::~RealService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Some 5 s for an orderly exit, then SIGKILL. Either way waitpid collects the child, so no
  // zombie stays behind.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(25ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

ScriptedService::ScriptedService(const std::string& socket) {
  auto l = platform::listenLocal(socket);
  if (!l.ok()) throw std::runtime_error("listen: " + l.error.text);
  listener_ = std::move(l.value);
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = listener_->accept();
      if (!c.ok()) return;  // closed
      // One at a time: each answer takes microseconds, and waiting clients queue in the backlog.
      serve(std::move(c.value));
    }
  });
}

ScriptedService::~ScriptedService() {
  // Closing comes first: it makes accept fail, which is the loop's only way out, and join would
  // otherwise wait forever.
  listener_->close();
  acceptor_.join();
}

void ScriptedService::answer(const std::string& cmd, ipc::Resp resp) {
  std::lock_guard g(mu_);
  answers_[cmd] = std::move(resp);
}

void ScriptedService::mute(bool on) {
  std::lock_guard g(mu_);
  mute_ = on;
}

std::vector<std::string> ScriptedService::requests() {
  std::lock_guard g(mu_);
  return requests_;
}

void ScriptedService::serve(std::unique_ptr<platform::LocalConn> conn) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    auto n = conn->readSome(buf, sizeof buf, deadline);
    if (!n.ok() || n.value == 0) return;
    line.append(buf, n.value);
  }
  // Drops the line feed and whatever came after it in the same read.
  line.resize(line.find('\n'));
  auto req = ipc::decodeReq(line);
  ipc::Resp resp;
  bool muted = false;
  {
    // The lock ends with this block, before the muted wait, so a test can still call mute, answer
    // or requests while a client is held. The line is recorded before the decode check, so
    // malformed requests are listed too.
    std::lock_guard g(mu_);
    requests_.push_back(line);
    if (!req.ok()) return;
    muted = mute_;
    auto it = answers_.find(req.value.cmd);
    // An unscripted command gets the text of kiv::kUnknownCommand, so kivUpdate returns 1 unless
    // "update" was given an answer.
    if (it != answers_.end()) resp = it->second;
    else resp.error = "неизвестная команда";
  }
  if (muted) {
    // Until the client closes its end (or a generous bound passes).
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    // A muted request never gets an answer, even if mute is switched off meanwhile, and later
    // clients wait behind it.
    for (;;) {
      auto n = conn->readSome(buf, sizeof buf, giveUp);
      if (!n.ok() || n.value == 0) return;
    }
  }
  (void)conn->writeAll(ipc::encodeResp(resp) + "\n", deadline);
}

Squatter::Squatter(const std::string& dir, const std::string& socket) : countFile_(dir + "/squatter-bytes") {
  ::chmod(dir.c_str(), 0777);
  // Looked up before the fork, as getpwnam is not async-signal-safe. The child drops its groups
  // first and its user id last, because setuid gives up the right to do the rest; this needs root.
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) throw std::runtime_error("no user nobody");
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  const std::string count = countFile_;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here: the test process has threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::unlink(addr.sun_path);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) ::_exit(3);
    ::chmod(addr.sun_path, 0666);
    // Summed over all connections; the file is rewritten after each one.
    long total = 0;
    for (;;) {
      int c = ::accept(s, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      // Whatever a client sends arrives within a moment; a client that checks the owner sends
      // nothing and closes.
      struct timeval tv{0, 300000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) total += n;
      ::close(c);
      char digits[24];
      int len = 0;
      long v = total;
      // Digits come out lowest first and are turned round below: 120 gives 0, 2, 1, then "120".
      // The do loop writes one digit even for zero.
      do digits[len++] = static_cast<char>('0' + v % 10); while ((v /= 10) > 0);
      char text[24];
      for (int i = 0; i < len; ++i) text[i] = digits[len - 1 - i];
      int f = ::open(count.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (f >= 0) {
        [[maybe_unused]] ssize_t w = ::write(f, text, static_cast<size_t>(len));
        ::close(f);
      }
    }
  }
  if (pid_ < 0) throw std::runtime_error("fork");
  for (int i = 0; i < 200; ++i) {
    struct stat st{};
    // Checking the owner keeps a socket left there by another user from passing for the child's.
    if (::stat(socket.c_str(), &st) == 0 && st.st_uid == uid) return;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the squatter did not create its socket");
}

Squatter::~Squatter() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Zero also when no connection has ended yet, since the file does not exist until then.
long Squatter::bytesReceived() const {
  std::ifstream in(countFile_);
  long n = 0;
  in >> n;
  return n;
}

}  // namespace kivtest
