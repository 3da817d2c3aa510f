// quarlo-wg [-f] NAME: runs our WireGuard-protocol device on a new TUN interface NAME and
// serves the configuration protocol on the standard socket, so `wg` and `ip` configure it.
// Without -f it detaches once the interface and the socket are ready.
// quarlo-wg --set NAME: sends the key=value lines on standard input to the running device
// NAME in one "set", for the keys `wg` does not know (the obfuscation values).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wg/device.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quarlo-wg [-f] NAME\n       quarlo-wg --set NAME < key=value lines\n");
  return 2;
}

int setFromInput(const std::string& name) {
  std::string request = "set=1\n";
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) request.append(buf, size_t(n));
  while (request.ends_with("\n")) request.pop_back();
  request += "\n\n";
  std::string path = "/var/run/wireguard/" + name + ".sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (name.find('/') != std::string::npos || path.size() >= sizeof sa.sun_path) return usage();
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "quarlo-wg: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  for (size_t off = 0; off < request.size();) {
    ssize_t w = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return 1;
    off += size_t(w);
  }
  std::string answer;
  while (answer.find("\n\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
  close(fd);
  if (answer == "errno=0\n\n") return 0;
  std::fprintf(stderr, "quarlo-wg: the device refused the settings (%s)\n",
               answer.empty() ? "no answer" : answer.substr(0, answer.find('\n')).c_str());
  return 1;
}

int run(const std::string& name, int readyFd) {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  int mtu = 1420;
  if (const char* m = std::getenv("QUARLO_WG_MTU")) mtu = std::atoi(m);
  const char* off = std::getenv("QUARLO_WG_OFFLOAD");
  bool offload = !off || std::strcmp(off, "0") != 0;
  auto adapter = wg::createAdapter(name, mtu, wg::AdapterOptions{offload});
  if (!adapter.ok()) {
    std::fprintf(stderr, "quarlo-wg: %s\n", adapter.error.text.c_str());
    return 1;
  }
  bool debug = std::getenv("QUARLO_WG_DEBUG") != nullptr;
  wg::Logger log;
  if (debug) log.debug = [](const std::string& s) { std::fprintf(stderr, "debug: %s\n", s.c_str()); };
  log.error = [](const std::string& s) { std::fprintf(stderr, "error: %s\n", s.c_str()); };
  // The socket is served here rather than by the device, so a name in use is an error.
  wg::DeviceOptions options;
  options.configSocket = false;
  options.offload = offload;
  if (const char* w = std::getenv("QUARLO_WG_WORKERS")) options.cryptoWorkers = unsigned(std::atoi(w));
  auto device = wg::createDevice(std::move(adapter.value), log, options);
  if (!device.ok()) {
    std::fprintf(stderr, "quarlo-wg: %s\n", device.error.text.c_str());
    return 1;
  }
  if (auto e = device.value->up()) {
    std::fprintf(stderr, "quarlo-wg: up: %s\n", e.text.c_str());
    return 1;
  }
  auto server = wg::serveConfig(*device.value, name);
  if (!server.ok()) {
    std::fprintf(stderr, "quarlo-wg: %s\n", server.error.text.c_str());
    device.value->close();
    return 1;
  }
  if (readyFd >= 0) {
    // Detached: let go of the caller's terminal or pipe, or a caller reading our output to
    // its end would wait for as long as the device runs.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      close(null);
    }
    (void)!write(readyFd, "1", 1);
    close(readyFd);
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  server.value.reset();
  device.value->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false, set = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground")
      foreground = true;
    else if (a == "--set")
      set = true;
    else if (!a.empty() && a[0] == '-')
      return usage();
    else if (name.empty())
      name = a;
    else
      return usage();
  }
  if (name.empty() || (set && foreground)) return usage();
  if (set) return setFromInput(name);
  if (foreground) return run(name, -1);

  int pipefd[2];
  if (pipe(pipefd) < 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(pipefd[0]);
    setsid();
    return run(name, pipefd[1]);
  }
  close(pipefd[1]);
  char c;
  // The parent returns success only once the child reports the device ready.
  if (read(pipefd[0], &c, 1) == 1) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
