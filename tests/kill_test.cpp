// The service killed at random moments while an "up" is under way (the primary tunnel, and a
// move to the fallback channel), then started again: whatever state.json says afterwards,
// nothing of the killed run may remain beyond what the restored tunnel needs, and after
// "down" nothing at all: no pinned route, firewall, adapter or DNS change.
//
//   client (the service)          outside (gateway)          peer
//   eth0 10.50.0.2 ────────────── o0 10.50.0.1  o1 10.70.0.1 ── eth0 10.70.0.2 (.3 for the fallback)
//
// QUARLO_KILLS sets the number of kills of each kind (a few in the suite; 50 or more by hand).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "ipc/ipc.h"
#include "netns.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::Netns;
using platform::testing::readFile;
using platform::testing::shOut;
using platform::testing::trimmed;
namespace fs = std::filesystem;

constexpr const char* kResolv = "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";
// A fallback server that never answers, asked for first (the hint); the channel still comes
// up, as the core needs its server only for the connections it carries.
constexpr const char* kFallback =
    R"({"host":"10.70.0.3","port":443,"pub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","sid":"ab12",)"
    R"("sni":"www.example.com","id":"11111111-2222-3333-4444-555555555555","hint":"fb"})";

int kills() {
  const char* n = std::getenv("QUARLO_KILLS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 4;
}

class KilledService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "state");
    ::setenv("QUARLO_PIPE", (dir_ / "q.sock").c_str(), 1);
    ASSERT_EQ(platform::testing::linkThroughGateway(client_, outside_, peer_), "");
    priv_ = platform::testing::wgKeyPair().priv;
    pub_ = platform::testing::wgKeyPair().pub;
  }
  void TearDown() override {
    service_.stop(SIGKILL);
    ::unsetenv("QUARLO_PIPE");
  }

  void start() {
    service_.start(client_, {QUARLO_SERVICE_FBTLS, "run"}, {{"STATE_DIRECTORY", (dir_ / "state").string()}},
                   (dir_ / "service.log").string());
    ASSERT_TRUE(eventually(5s, [&] { return call("status").ok(); })) << readFile(dir_ / "service.log");
  }

  quarlo::Result<ipc::Resp> call(const std::string& cmd, const std::string& fb = "") {
    ipc::Req r;
    r.cmd = cmd;
    if (cmd == "up") {
      r.conf = "[Interface]\nPrivateKey = " + priv_ + "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\nPublicKey = " +
               pub_ + "\nEndpoint = 10.70.0.2:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n";
      r.fb = fb;
    }
    return ipc::Call(r, 10s);
  }

  std::string sh(const std::string& cmd) const { return trimmed(client_.out(cmd + " 2>/dev/null")); }
  std::string ownRoutes() const { return sh("ip route show proto 81") + sh("ip -6 route show proto 81"); }
  std::string pinned() const { return sh("ip -4 route show proto 81 | grep via"); }
  bool firewall() const { return client_.run("nft list table inet quarlo >/dev/null 2>&1") == 0; }
  bool adapter(const char* name) const { return client_.run(std::string("ip link show ") + name + " >/dev/null 2>&1") == 0; }

  // "up" (with fb, a move) killed after delay; then the next start and the checks.
  void killDuringUp(const std::string& fb, std::chrono::microseconds delay, const std::string& what) {
    auto up = std::async(std::launch::async, [&] { return call("up", fb); });
    std::this_thread::sleep_for(delay);
    service_.stop(SIGKILL);
    up.wait();
    start();
    const bool wanted = readFile(dir_ / "state/state.json").find("\"want\":true") != std::string::npos;
    if (wanted) {
      // The restored tunnel, and nothing of the killed run beside it: one pinned route.
      ASSERT_TRUE(eventually(10s, [&] { return !call("status").value.stats.empty(); }))
          << what << ": " << call("status").value.last;
      const bool fallback = call("status").value.stats.starts_with("mode=fb");
      EXPECT_EQ(pinned(), fallback ? "10.70.0.3 via 10.50.0.1 dev eth0" : "10.70.0.2 via 10.50.0.1 dev eth0")
          << what << ": only the restored tunnel's pinned route";
      EXPECT_TRUE(firewall()) << what;
    } else {
      EXPECT_EQ(ownRoutes(), "") << what;
      EXPECT_FALSE(firewall()) << what;
      EXPECT_EQ(readFile(client_.resolvConfPath()), kResolv) << what;
    }
    ASSERT_EQ(call("down").value.error, "") << what;
    EXPECT_EQ(ownRoutes(), "") << what << ": nothing pinned after down";
    EXPECT_FALSE(firewall()) << what;
    EXPECT_FALSE(adapter("quarlo")) << what;
    EXPECT_FALSE(adapter("quarlo-tcp")) << what;
    EXPECT_EQ(readFile(client_.resolvConfPath()), kResolv) << what;
  }

  Netns outside_{"qko"};
  Netns peer_{"qkp"};
  Netns client_{"qkc", kResolv};
  const platform::testing::TempDir tmp_{"kill"};
  const fs::path& dir_ = tmp_.path();
  std::string priv_, pub_;
  platform::testing::NsProcess service_;
};

TEST_F(KilledService, DuringUpAndDuringAMoveToTheFallbackNothingOfTheKilledRunRemains) {
  std::random_device seed;
  const unsigned s = seed();
  std::mt19937 random(s);
  std::uniform_int_distribution<int> delayUs(0, 45000);
  std::printf("kill: seed %u, %d kills of each kind\n", s, kills());
  start();
  for (int i = 0; i < kills(); ++i) {
    // The primary tunnel, asked for while nothing (or the last round's restore) runs.
    const auto d = std::chrono::microseconds(delayUs(random));
    killDuringUp("", d, "primary, killed after " + std::to_string(d.count()) + " µs");
    if (HasFatalFailure()) return;
    // A move: the primary runs and is wanted, then "up" asks for the fallback channel first.
    ASSERT_EQ(call("up").value.error, "");
    const auto m = std::chrono::microseconds(delayUs(random));
    killDuringUp(kFallback, m, "move, killed after " + std::to_string(m.count()) + " µs");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
