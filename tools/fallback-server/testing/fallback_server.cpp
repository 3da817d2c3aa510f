/*
 * Runs one server process per port inside a network namespace and steers it through its log file.
 * start() forks and execs each server in turn, then polls that port's log until the server reports
 * that it listens, and the pids it collects are what stop() kills and reaps. Log files outlive
 * stop(), so log() still works afterwards.
 */
#include "fallback_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_common.h"

namespace fallback_server::testing {

std::string serverProgram() { return QUARLO_FALLBACK_SERVER; }

FallbackServer::FallbackServer(const platform::testing::Netns& ns, std::string dir, std::string listen, std::vector<int> ports)
    : ns_(ns), dir_(std::move(dir)), listen_(std::move(listen)), ports_(std::move(ports)) {}

FallbackServer::~FallbackServer() { stop(); }

std::string FallbackServer::log() const {
  std::string all;
  for (int port : ports_) all += platform::testing::readFile(dir_ + "/fallback-server-" + std::to_string(port) + ".log");
  return all;
}

bool FallbackServer::start(const ServerSettings& s) {
  settings_ = s;
  for (int port : ports_) {
    const std::string log = dir_ + "/fallback-server-" + std::to_string(port) + ".log";
    // A log left by an earlier run already contains "listening" and would end the wait below
    // before the new server is up.
    std::remove(log.c_str());
    std::vector<std::string> args = {"ip", "netns", "exec", ns_.name(), serverProgram(),
                                     "--listen", listen_ + ":" + std::to_string(port), "--key", kServerKey,
                                     "--short-id", s.shortId, "--server-name", s.serverName, "--cover", s.cover,
                                     "--user", s.user, "--log", log};
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("ip", argv.data());
      ::_exit(127);
    }
    // Recorded before the wait, so that stop() on the failure path also ends this server, along
    // with those already started on earlier ports.
    pids_.push_back(pid);
    const bool up = platform::testing::eventually(std::chrono::seconds(10), [&] {
      return platform::testing::readFile(log).find("listening") != std::string::npos;
    });
    if (!up) {
      std::fprintf(stderr, "quarlo-fallback-server on %d did not start: %s\n", port, platform::testing::readFile(log).c_str());
      stop();
      return false;
    }
  }
  return true;
}

// waitpid reaps each killed child, so no zombies remain, and clearing the pids makes a second
// call, such as the destructor's, do nothing.
void FallbackServer::stop() {
  for (int pid : pids_) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
  }
  pids_.clear();
}

}  // namespace fallback_server::testing
