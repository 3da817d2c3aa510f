// quarlo-host-check: the first and the last test of every run.
//   record DIR   takes the host's snapshot and starts a watcher that notes every change of
//                the host's nftables, routes and resolver file, telling whose it was
//   verify DIR   stops the watcher and fails when the run changed the host: a change that was
//                ours or whose origin could not be told, or a difference that no other
//                process on the machine accounts for
// Other runs on the same machine (other build folders) may change the host meanwhile; their
// changes are told apart by the process that made them, so they neither fail this run nor
// hide what this run did.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "host_check.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void save(const fs::path& dir, const char* tag, const hostcheck::Snapshot& s) {
  std::ofstream(dir / (std::string(tag) + ".ruleset")) << s.ruleset;
  std::ofstream(dir / (std::string(tag) + ".routes")) << s.routes;
  std::ofstream(dir / (std::string(tag) + ".resolv")) << s.resolvConf;
}

hostcheck::Snapshot load(const fs::path& dir, const char* tag) {
  return {slurp(dir / (std::string(tag) + ".ruleset")), slurp(dir / (std::string(tag) + ".routes")),
          slurp(dir / (std::string(tag) + ".resolv"))};
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

int record(const fs::path& dir, const std::string& buildDir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  save(dir, "before", hostcheck::takeSnapshot());
  const pid_t runner = ::getppid();  // ctest, which runs every test of this run

  int ready[2];
  if (::pipe(ready) != 0) return 2;
  pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::setsid();
    ::close(ready[0]);
    // The runner reads this test's output until its last holder closes it: not the watcher.
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    std::ofstream log(dir / "events.log");
    // Ends with verify's signal, or by itself once the runner is gone (an aborted run) or after
    // a run far longer than any.
    static volatile sig_atomic_t stopping = 0;
    ::signal(SIGTERM, [](int) { stopping = 1; });
    const auto giveUp = std::chrono::steady_clock::now() + 6h;
    hostcheck::watchHost(
        runner, buildDir, [&](const std::string& line) { log << line << "\n" << std::flush; },
        [&] { return stopping || !alive(runner) || std::chrono::steady_clock::now() > giveUp; },
        [&] {
          char c = 'r';
          [[maybe_unused]] ssize_t w = ::write(ready[1], &c, 1);
          ::close(ready[1]);
        });
    std::ofstream(dir / "watcher.done") << "done\n";
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  std::ofstream(dir / "watcher.pid") << pid << "\n";
  if (!started) {
    std::cerr << "host check: the watcher did not start\n";
    return 1;
  }
  std::cout << "host check: snapshot taken, watcher " << pid << " listening\n";
  return 0;
}

int verify(const fs::path& dir) {
  pid_t pid = 0;
  std::ifstream(dir / "watcher.pid") >> pid;
  bool failed = false;
  if (!alive(pid)) {
    std::cout << "host check: the watcher ended before the run did, so changes may have gone unseen\n";
    failed = true;
  } else {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && !fs::exists(dir / "watcher.done"); ++i) std::this_thread::sleep_for(50ms);
  }

  std::vector<std::string> blamed;
  bool foreignRules = false, foreignRoutes = false;
  int foreign = 0;
  std::istringstream events(slurp(dir / "events.log"));
  for (std::string line; std::getline(events, line);) {
    std::istringstream words(line);
    std::string kind, origin;
    words >> kind >> origin;
    if (origin == "foreign") {
      ++foreign;
      foreignRules = foreignRules || kind == "nftables";
      foreignRoutes = foreignRoutes || kind == "route";
    } else {
      blamed.push_back(line);
    }
  }

  const hostcheck::Snapshot before = load(dir, "before");
  const hostcheck::Snapshot after = hostcheck::takeSnapshot();
  save(dir, "after", after);
  // A difference that a process outside this run accounts for was theirs; this run's own
  // changes are in the events either way.
  hostcheck::Snapshot judged = after;
  if (foreignRules) judged.ruleset = before.ruleset;
  if (foreignRoutes) judged.routes = before.routes;
  const std::string difference = hostcheck::describeDifference(before, judged);

  for (const auto& line : blamed) std::cout << "host changed: " << line << "\n";
  if (!difference.empty()) std::cout << "host differs after the run:\n" << difference;
  if (foreign) std::cout << "host check: " << foreign << " changes by processes outside this run were left aside\n";
  failed = failed || !blamed.empty() || !difference.empty();
  std::cout << (failed ? "host check: the run changed the host\n" : "host check: the host is as it was\n");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "record" && argc == 4) return record(argv[2], fs::weakly_canonical(argv[3]).string());
  if (cmd == "verify" && argc == 3) return verify(argv[2]);
  std::cerr << "usage: quarlo-host-check record DIR BUILD_DIR | verify DIR\n";
  return 2;
}
