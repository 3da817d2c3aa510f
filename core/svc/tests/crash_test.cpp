// state.json is never half-written: the real program is killed with SIGKILL at random moments
// while clients send "up" and "down", and the file found afterwards is always whole. Half of the
// kills land at a random time, half right after the program touches a file in its data folder
// (the moments a careless write would leave a torn file).
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "fakes.h"

namespace svc {
namespace {

using namespace std::chrono_literals;

using ipc::testing::request;

pid_t startProgram(const std::string& pipe, const std::string& stateDir) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUARLO_PIPE", pipe.c_str(), 1);
    setenv("STATE_DIRECTORY", stateDir.c_str(), 1);
    execl(QUARLO_SERVICE_BINARY, QUARLO_SERVICE_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(Crash, StateFileIsWholeAfterAnyKill) {
  testing::TempDir dir("svc-crash");
  const std::string pipe = dir / "q.sock";
  const std::string stateDir = dir / "state";
  setenv("QUARLO_PIPE", pipe.c_str(), 1);

  // Large, distinct configurations make each write long enough for kills to land inside it.
  std::vector<std::string> confs;
  for (int i = 0; i < 8; i++) confs.push_back("[Interface]\n# " + std::to_string(i) + "\n" + std::string(512 * 1024, 'a' + i));
  std::set<std::string> known(confs.begin(), confs.end());
  known.insert("");  // a "down" before any "up" stores the empty state

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> killAfterUs(0, 30000);

  std::uniform_int_distribution<int> killAtEvent(1, 12);

  // The folder exists beforehand so the watch can be set; the program keeps its rights.
  ASSERT_EQ(mkdir(stateDir.c_str(), 0700), 0);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, stateDir.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  auto drainEvents = [&] {
    char buf[4096];
    while (read(watch, buf, sizeof buf) > 0) {
    }
  };
  // Waits for the n-th file event in the folder (or 2 s).
  auto waitForEvent = [&](int n) {
    alignas(inotify_event) char buf[4096];
    for (int seen = 0; seen < n;) {
      pollfd p{watch, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;
      ssize_t len = read(watch, buf, sizeof buf);
      for (ssize_t off = 0; off < len;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (++seen == n) return;
      }
    }
  };

  int rounds = 0, wholeFiles = 0;
  for (; rounds < 40; rounds++) {
    pid_t pid = startProgram(pipe, stateDir);
    ASSERT_GT(pid, 0);
    bool up = false;
    for (int i = 0; i < 300 && !up; i++) {
      up = ipc::Call(request("status"), 1s).ok();
      if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up) << "round " << rounds;

    drainEvents();
    std::atomic<bool> stopClients{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; c++) {
      clients.emplace_back([&, c] {
        for (int n = c; !stopClients.load(); n++) {
          (void)ipc::Call(n % 3 == 2 ? request("down") : request("up", confs[n % confs.size()]), 2s);
        }
      });
    }
    if (rounds % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(rng)) + 5ms);
    } else {
      waitForEvent(killAtEvent(rng));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    stopClients = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the program ended before the kill, status " << status;

    if (!std::filesystem::exists(stateDir + "/state.json")) continue;  // killed before the first save
    const std::string text = testing::readFile(stateDir + "/state.json");
    wholeFiles++;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "round " << rounds << ": state.json is not whole (" << text.size() << " bytes)";
    State st = decodeState(text);
    EXPECT_EQ(known.count(st.conf), 1u) << "round " << rounds;
    EXPECT_EQ(encodeState(st), text);
  }
  close(watch);
  unsetenv("QUARLO_PIPE");
  EXPECT_GT(wholeFiles, rounds / 2);  // most rounds found a file to check
}

}  // namespace
}  // namespace svc
