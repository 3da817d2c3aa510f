// The guard's moves with the real tunnel module: the service body runs in this process inside
// the client namespace of fallback_net.h, and its guard runs on a clock the test moves one tick
// at a time, so minutes of the guard's timeline take moments while the tunnels are real.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fallback_net.h"
#ifdef QUARLO_GUARD_REALITY
#include "fallback_server.h"
#endif
#include "svc/doubles.h"
#include "svc/module_ops.h"
#include "svc/service.h"
#include "tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::readFile;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;
using svc::Clock;

const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// The guard's time: each of its waits moves the clock by the wait's length, once the test has
// let that tick through.
class SteppedClock {
 public:
  Clock::time_point now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool wait(Clock::duration d, const quarlo::StopSignal& stop) {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    while (granted_ == 0) {
      if (stop.raised()) return false;
      cv_.wait_for(lock, 20ms);
    }
    granted_--;
    waiting_ = false;
    now_ += d;
    return true;
  }

  // Lets n ticks run; returns once the guard waits again after the last of them.
  void ticks(int n) {
    std::unique_lock lock(mu_);
    granted_ += n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return granted_ == 0 && waiting_; });
  }

  int seconds() { return int(std::chrono::duration_cast<std::chrono::seconds>(now() - kT0).count()); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_ = kT0;
  int granted_ = 0;
  bool waiting_ = false;
};

// The module as the service sees it, with every bring-up written down at the guard's time.
class Recorded final : public svc::TunnelOps {
 public:
  Recorded(svc::TunnelOps& inner, SteppedClock& clock) : inner_(inner), clock_(clock) {}
  quarlo::Error Up(const std::string& conf, const std::vector<std::string>& ports) override {
    note("Up");
    return inner_.Up(conf, ports);
  }
  quarlo::Error UpFB(const std::string& conf, const std::string& fb) override {
    note(fb.find(R"("use_alt":true)") != std::string::npos ? "UpFB-alt" : "UpFB");
    return inner_.UpFB(conf, fb);
  }
  void Down() override { inner_.Down(); }
  svc::TunnelMode Mode() override { return inner_.Mode(); }
  std::string Stats() override { return inner_.Stats(); }
  std::string LastError() override { return inner_.LastError(); }
  std::vector<std::string> SplitPorts(const std::string& text) override { return inner_.SplitPorts(text); }
  void TakeOver(bool wanted) override { inner_.TakeOver(wanted); }

  std::vector<std::string> ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }

 private:
  void note(const std::string& op) {
    std::lock_guard lock(mu_);
    ops_.push_back(op + "@" + std::to_string(clock_.seconds()));
  }
  svc::TunnelOps& inner_;
  SteppedClock& clock_;
  std::mutex mu_;
  std::vector<std::string> ops_;
};

class FallbackGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(entered_.ok());
    ASSERT_EQ(net_.setUp(), "");
    ASSERT_EQ(net_.startPrimary(QUARLO_WG_BINARY, true), "") << "a peer that drops every datagram";
    guard_ = std::thread([this] { service_.guard(stop_); });
  }

  void TearDown() override {
    stop_.raise();
    guard_.join();
    module_.Down();
  }

  ipc::Resp up(const std::string& fb) {
    ipc::Req r;
    r.cmd = "up";
    r.conf = net_.conf();
    r.fb = fb;
    return service_.handle(r);
  }

  ipc::Resp status() {
    ipc::Req r;
    r.cmd = "status";
    return service_.handle(r);
  }

  bool adapter(const char* name) const { return sh(std::string("ip link show ") + name + " >/dev/null 2>&1") == 0; }
  bool probed() { return module_.Stats().find("last_handshake_time_sec=") != std::string::npos; }

  tunnel::FallbackOptions options() {
    tunnel::FallbackOptions o;
    o.core = [this](proxy::Config c) {
      if (renameAdapter_) c.inbounds.at(0).tun.name = "quarlo-tcq";
      if (productCore_) return tunnel::productCore()(std::move(c));
      return tunnel::tlsTestCore(net_.certs.caPem)(std::move(c));
    };
    o.checkHost = "check.test:8080";
    o.now = [this] { return clock_.now(); };
    return o;
  }

  e2e::FallbackNet net_;
  platform::testing::Entered entered_{net_.client};
  SteppedClock clock_;
  bool renameAdapter_ = false;
  bool productCore_ = false;  // REALITY as the record says, against our test server
  tunnel::Module module_{tunnel::productDevice(), tunnel::kAdapterName, options()};
  svc::ModuleOps ops_{module_};
  Recorded recorded_{ops_, clock_};
  svc::NoUpdater updater_;
  svc::Service service_{recorded_, updater_, svc::StateFile(net_.dir() + "/state"),
                        svc::Timing{[this] { return clock_.now(); },
                                    [this](Clock::duration d, const quarlo::StopSignal& stop) {
                                      return clock_.wait(d, stop);
                                    }}};
  quarlo::StopSignal stop_;
  std::thread guard_;
};

TEST_F(FallbackGuard, StuckPrimaryMovesToTheFallbackThenAltOnceThenBackWithTheHold) {
  ASSERT_EQ(up(e2e::FallbackNet::record()).error, "");
  ASSERT_EQ(module_.Mode().mode, "kiv");

  clock_.ticks(9);  // 45 s: not more than the limit yet
  EXPECT_EQ(module_.Mode().mode, "kiv");
  clock_.ticks(1);
  ASSERT_EQ(module_.Mode().mode, "fb") << module_.LastError();
  EXPECT_FALSE(adapter("quarlo")) << "the stuck primary tunnel is gone";
  EXPECT_EQ(service_.load().fb_until, svc::unixSeconds(kT0 + 50s + svc::kFallbackPeriod));
  EXPECT_TRUE(net_.fetch(4 << 20)) << "the client's traffic flows through the channel";
  ASSERT_TRUE(eventually(10s, [&] { return probed(); })) << module_.Stats();

  // The server goes: the probe finds nothing any more.
  net_.v2ray.stop();
  clock_.ticks(18);  // 90 s after the channel came up: not dead yet
  EXPECT_EQ(recorded_.ops().size(), 2u);
  clock_.ticks(1);
  EXPECT_TRUE(module_.Stats().starts_with("mode=fb2\n")) << "the alternative transport, once";
  EXPECT_TRUE(service_.load().fb_alt);
  clock_.ticks(19);
  EXPECT_EQ(module_.Mode().mode, "kiv") << "the fallback failed too: back to the primary";
  EXPECT_EQ(service_.load().fb_until, 0);
  EXPECT_FALSE(service_.load().fb_alt);
  EXPECT_TRUE(adapter("quarlo"));

  // The primary passes nothing either, yet for 10 minutes the guard keeps it.
  clock_.ticks(120);
  EXPECT_EQ(module_.Mode().mode, "kiv");
  clock_.ticks(1);
  EXPECT_EQ(module_.Mode().mode, "fb");
  EXPECT_EQ(recorded_.ops(), (std::vector<std::string>{"Up@0", "UpFB@50", "UpFB-alt@145", "Up@240", "UpFB@845"}));
}

TEST_F(FallbackGuard, TheEndOfTheFallbackPeriodReturnsToThePrimary) {
  ASSERT_EQ(up(e2e::FallbackNet::record(R"(,"hint":"fb")")).error, "");
  ASSERT_EQ(module_.Mode().mode, "fb") << "asked for the channel first; " << module_.LastError();
  ASSERT_TRUE(eventually(10s, [&] { return probed(); })) << module_.Stats();
  EXPECT_TRUE(net_.fetch(1 << 20));
  // The period set at "up" runs for six hours; here it ends 30 s on.
  svc::State st = service_.load();
  ASSERT_EQ(st.fb_until, svc::unixSeconds(kT0 + svc::kFallbackPeriod));
  st.fb_until = svc::unixSeconds(kT0 + 30s);
  service_.save(st);

  clock_.ticks(5);
  EXPECT_EQ(module_.Mode().mode, "fb");
  clock_.ticks(1);
  EXPECT_EQ(module_.Mode().mode, "kiv");
  EXPECT_EQ(service_.load().fb_until, svc::unixSeconds(kT0 + 30s)) << "the period stays stored";
  EXPECT_EQ(recorded_.ops(), (std::vector<std::string>{"UpFB@0", "Up@30"}));
}

// Every way the move can fail: "up" itself goes on with the primary tunnel (the fallback's
// error is not its answer), and the failed move shows in the status until the next tick
// brings the primary tunnel back.
TEST_F(FallbackGuard, AFailedMoveShowsItsMessageInTheStatusAndLeavesNothing) {
  auto with = [](const std::string& from, const std::string& to) {
    std::string r = e2e::FallbackNet::record();
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  struct Case {
    const char* what;
    std::string fb;
    std::string error;  // exact, or a prefix when it ends with ": " or "] "
    std::function<void()> prepare = [] {};
    std::function<void()> undo = [] {};
  };
  const Case cases[] = {
      {"not JSON", "{fb", "[json.exception.parse_error.101] "},
      {"no host", with(R"("host":"fb.test",)", ""), tunnel::kErrFbIncomplete},
      {"no port", with(R"("port":8443,)", ""), tunnel::kErrFbIncomplete},
      {"no id", with(std::string(R"("id":")") + proxy::testing::kTestUser + "\",", ""), tunnel::kErrFbIncomplete},
      {"a host that does not resolve", with("fb.test\",\"port", "no-such.test\",\"port"), "запасной вход не найден: "},
      {"a key in standard base64 with padding", with(e2e::kFbPub, "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="),
       tunnel::kErrFbKey},
      {"a key of 31 bytes", with(e2e::kFbPub, "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IKw"), tunnel::kErrFbKey},
      {"a short ID of 17 digits", with(R"("sid":"ab12")", R"("sid":"0123456789abcdef0")"), tunnel::kErrFbShortId},
      {"a core that cannot start", e2e::FallbackNet::record(), "запасной канал: TUNSETIFF quarlo-tcp: ",
       [] { sh("ip tuntap add mode tap quarlo-tcp"); }, [] { sh("ip tuntap del mode tap quarlo-tcp"); }},
      {"an adapter that is not found", e2e::FallbackNet::record(), "адаптер запасного канала: quarlo-tcp: ",
       [this] { renameAdapter_ = true; }, [this] { renameAdapter_ = false; }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(up(c.fb).error, "") << c.what;
    ASSERT_EQ(module_.Mode().mode, "kiv") << c.what;
    c.prepare();
    clock_.ticks(10);  // past the 45 s without a handshake
    ipc::Resp s = status();
    if (c.error.ends_with(": ") || c.error.ends_with("] ")) {
      EXPECT_TRUE(s.last.starts_with(c.error) && s.last.size() > c.error.size()) << c.what << ": " << s.last;
    } else {
      EXPECT_EQ(s.last, c.error) << c.what;
    }
    EXPECT_EQ(s.stats, "") << c.what;
    c.undo();
    EXPECT_FALSE(adapter("quarlo-tcp")) << c.what;
    EXPECT_FALSE(adapter("quarlo-tcq")) << c.what;
    EXPECT_FALSE(adapter("quarlo")) << c.what << ": the move took the primary tunnel down";
    EXPECT_EQ(trimmed(shOut("ip -4 route show 10.70.0.2/32")), "") << c.what;
    EXPECT_EQ(readFile("/etc/resolv.conf"), e2e::kClientResolv) << c.what;
    // Until the primary tunnel is back, its firewall keeps the machine closed, also when the
    // record named its server (the lookup's queries carry the tunnel's mark).
    EXPECT_EQ(sh("nft list table inet quarlo >/dev/null 2>&1"), 0) << c.what;
    EXPECT_NE(sh("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0) << c.what;
    clock_.ticks(1);
    EXPECT_EQ(module_.Mode().mode, "kiv") << c.what << ": the next tick brings the primary back; " << status().last;
    EXPECT_EQ(sh("nft list table inet quarlo >/dev/null 2>&1"), 0) << c.what << ": with its own firewall";
  }
}

#ifdef QUARLO_GUARD_REALITY
// A server that does not take the client (another short ID, another key) relays it to its
// cover site; the channel comes up all the same, since bringing it up never contacts the
// server. The probe never gets an answer, so the guard treats it as a server that is gone:
// the alternative transport once, then back to the primary tunnel.
class FallbackGuardOnReality : public FallbackGuard {
 protected:
  void refusedByTheServer(const fallback_server::testing::ServerSettings& settings) {
    net_.v2ray.stop();
    productCore_ = true;
    fallback_server::testing::FallbackServer server(net_.server, net_.dir(), "0.0.0.0", {8443, 9443});
    ASSERT_TRUE(server.start(settings));
    ASSERT_EQ(up(e2e::FallbackNet::record()).error, "");
    clock_.ticks(10);
    ASSERT_EQ(module_.Mode().mode, "fb") << module_.LastError();
    EXPECT_FALSE(net_.fetch(1 << 16));
    EXPECT_TRUE(eventually(10s, [&] { return server.log().find("cover") != std::string::npos; })) << server.log();
    clock_.ticks(18);
    EXPECT_TRUE(status().stats.starts_with("mode=fb\n")) << status().stats;
    EXPECT_EQ(status().stats.find("\nlast_handshake_time_sec="), std::string::npos) << status().stats;
    clock_.ticks(1);
    EXPECT_TRUE(status().stats.starts_with("mode=fb2\n")) << status().stats;
    clock_.ticks(19);
    EXPECT_EQ(module_.Mode().mode, "kiv") << "the fallback failed too: back to the primary";
    EXPECT_TRUE(adapter("quarlo"));
    EXPECT_EQ(recorded_.ops(), (std::vector<std::string>{"Up@0", "UpFB@50", "UpFB-alt@145", "Up@240"}));
    const std::string log = server.log();
    EXPECT_EQ(log.find("authenticated"), std::string::npos) << log;
  }
};

TEST_F(FallbackGuardOnReality, AnotherShortIdIsGivenUpLikeAServerThatIsGone) {
  fallback_server::testing::ServerSettings settings;
  settings.shortId = "cd34";  // not the record's "ab12"
  refusedByTheServer(settings);
}

TEST_F(FallbackGuardOnReality, AnotherKeyIsGivenUpLikeAServerThatIsGone) {
  fallback_server::testing::ServerSettings settings;
  settings.extra = {"--key", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"};  // not the record's key
  refusedByTheServer(settings);
}
#endif

}  // namespace
