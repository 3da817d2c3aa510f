// What leaves the client beside the tunnel in the states between "connected" and "connected":
// a capture on the outside host sees every datagram the client sends it, while a sender in the
// client keeps trying a foreign DNS server, the resolver in /etc/resolv.conf and a host beyond
// the gateway every 10 ms. The tunnel's own datagrams to the peer are all that may leave.
//
//   client (the service)        outside (gateway, foreign DNS)        peer (quarlo-wg)
//   eth0 10.50.0.2 ──────────── o0 10.50.0.1   o1 10.70.0.1 ────────── eth0 10.70.0.2:51820
//
// Each case prints what left and for how long ("leak: ..."); README's table holds the figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "ipc/ipc.h"
#include "netns.h"
#include "service_e2e.h"
#include "svc/doubles.h"
#include "svc/module_ops.h"
#include "svc/service.h"
#include "test_support.h"
#include "tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::Netns;
using platform::testing::readFile;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;
namespace fs = std::filesystem;

// The client's own resolver is the foreign server on the gateway until the tunnel sets its own.
constexpr const char* kResolv = "nameserver 10.50.0.1\noptions timeout:1 attempts:1\n";

// The tunnel's datagrams, to any of the ports a rotation may try, and link chatter: everything
// else that reaches the outside from the client left beside the tunnel.
constexpr const char* kAllowed =
    "arp or (udp and src host 10.50.0.2 and dst host 10.70.0.2 and dst portrange 51820-51822)"
    " or (icmp6 and (ip6[40] == 133 or ip6[40] == 135 or ip6[40] == 136))"
    // The fallback channel's own connection to its server, where a state moves to it.
    " or (tcp and src host 10.50.0.2 and dst host 10.70.0.3 and dst port 443)"
    // The service's own lookup of the fallback server's name "fb.test" at the system's name
    // server (the question's name at the start of the datagram's DNS question).
    " or (udp and src host 10.50.0.2 and dst host 10.50.0.1 and dst port 53"
    " and udp[20:4] = 0x02666204 and udp[24:4] = 0x74657374 and udp[28:1] = 0)";

// A record for a fallback server that never answers.
constexpr const char* kFallback =
    R"({"host":"10.70.0.3","port":443,"pub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","sid":"ab12",)"
    R"("sni":"www.example.com","id":"11111111-2222-3333-4444-555555555555"})";
// The same server given by name, asked for first (the hint), as a backend that wants the
// fallback channel hands it over.
constexpr const char* kFallbackByName =
    R"({"host":"fb.test","port":443,"pub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","sid":"ab12",)"
    R"("sni":"www.example.com","id":"11111111-2222-3333-4444-555555555555","hint":"fb"})";

struct Leaks {
  int packets = 0;
  int windows = 0;         // runs of leaked packets less than 100 ms apart
  double longest = 0;      // seconds from the first to the last packet of the longest run
  std::string lines;       // what they were
  int sent = 0;            // how many rounds of tries the sender made meanwhile
};

class LeakStates : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::prepareService(dir_);
    keys_ = e2e::TunnelKeys::make(dir_);
    ASSERT_EQ(platform::testing::linkThroughGateway(client_, outside_, peer_), "");
    background(peer_, std::string(QUARLO_WG_BINARY) + " -f " + server_, "server");
    // The device makes its adapter first and its configuration socket after it: "wg set"
    // before the socket falls back to the kernel's interface, which is not there.
    ASSERT_TRUE(eventually(5s, [&] {
      return peer_.run("ip link show " + server_ + " >/dev/null 2>&1") == 0 &&
             fs::exists("/var/run/wireguard/" + server_ + ".sock");
    }));
    ASSERT_EQ(peer_.run("wg set " + server_ + " private-key " + (dir_ / "server.key").string() +
                        " listen-port 51820 peer " + keys_.clientPub + " allowed-ips 10.8.0.2/32"),
              0);
    ASSERT_EQ(peer_.run("sh -c 'ip addr add 10.8.0.1/24 dev " + server_ + " && ip link set " + server_ + " up'"), 0);
    // The foreign DNS server, which answers whoever asks: the address of fb.test (10.70.0.3)
    // to a question for it, an echo to anything else.
    std::ofstream(dir_ / "dns.py")
        << "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
           "s.bind(('10.50.0.1',53))\nq=b'\\x02fb\\x04test\\x00'\n"
           "while True:\n  d,a=s.recvfrom(2048)\n"
           "  if len(d)>=12+len(q)+4 and d[12:12+len(q)].lower()==q:\n"
           "    t=d[12+len(q):14+len(q)]\n    r=d[:2]+b'\\x81\\x80'+d[4:6]+(b'\\x00\\x01' if t==b'\\x00\\x01' else b'\\x00\\x00')+b'\\x00\\x00\\x00\\x00'+d[12:16+len(q)]\n"
           "    if t==b'\\x00\\x01': r+=b'\\xc0\\x0c\\x00\\x01\\x00\\x01\\x00\\x00\\x00\\x3c\\x00\\x04'+bytes([10,70,0,3])\n"
           "    s.sendto(r,a)\n"
           "  else: s.sendto(d,a)\n";
    background(outside_, "python3 " + (dir_ / "dns.py").string(), "dns");
    // The sender: every 10 ms one datagram to each place nothing may reach while connected.
    std::ofstream(dir_ / "sender.py")
        << "import os,socket,time,sys\nn=0\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
           "while True:\n"
           "  ns=[l.split()[1] for l in open('/etc/resolv.conf') if l.startswith('nameserver')]\n"
           "  for a in ['10.50.0.1','10.70.0.9']+ns[:1]:\n"
           "    try: s.sendto(b'leak %d' % n,(a,53))\n"
           "    except OSError: pass\n"
           "  n+=1\n  open(sys.argv[1]+'.tmp','w').write(str(n))\n  os.replace(sys.argv[1]+'.tmp',sys.argv[1])\n"
           "  time.sleep(0.01)\n";
  }

  void TearDown() override {
    stopService(SIGKILL);
    for (const auto& [name, pid] : background_) sh("kill " + pid + " 2>/dev/null");
    ::unlink(("/var/run/wireguard/" + server_ + ".sock").c_str());
    ::unsetenv("QUARLO_PIPE");
  }

  // Starts cmd inside ns in the background; its pid is kept under name.
  void background(const Netns& ns, const std::string& cmd, const std::string& name) {
    background_[name] =
        trimmed(shOut("ip netns exec " + ns.name() + " " + cmd + " >/dev/null 2>&1 & echo $!"));
  }
  void stop(const std::string& name) {
    auto it = background_.find(name);
    if (it == background_.end()) return;
    sh("kill -TERM " + it->second);  // a background job of a shell ignores SIGINT
    eventually(5s, [&] { return sh("kill -0 " + it->second + " 2>/dev/null") != 0; });
    background_.erase(it);
  }

  void startService(const char* binary = QUARLO_SERVICE_BINARY) { e2e::startService(service_, client_, dir_, binary); }
  void stopService(int sig) { service_.stop(sig); }

  quarlo::Result<ipc::Resp> call(const std::string& cmd, const std::string& conf = "", const std::string& ports = "",
                                 const std::string& fb = "") {
    return e2e::ask(cmd, conf, ports, fb);
  }

  std::string conf(const std::string& endpoint = "10.70.0.2:51820", const std::string& dns = "10.8.0.1") const {
    return "[Interface]\nPrivateKey = " + keys_.clientPriv + "\nAddress = 10.8.0.2/32\nDNS = " + dns +
           "\n\n[Peer]\nPublicKey = " + keys_.serverPub + "\nEndpoint = " + endpoint + "\nAllowedIPs = 0.0.0.0/0, ::/0\n";
  }

  bool carries() const {
    return eventually(15s, [&] { return client_.run("ping -c1 -W1 10.8.0.1 >/dev/null 2>&1") == 0; });
  }

  // The capture on the outside host and the sender in the client, from now on.
  void watch() {
    ::unlink(capture().c_str());
    background(outside_, "tcpdump -i o0 -Q in -nn -U -w " + capture(), "capture");
    ASSERT_TRUE(eventually(5s, [&] { return fs::exists(capture()); }));
    std::this_thread::sleep_for(300ms);  // tcpdump writes its header before it captures
    background(client_, "python3 " + (dir_ / "sender.py").string() + " " + (dir_ / "sent").string(), "sender");
    ASSERT_TRUE(eventually(5s, [&] { return fs::exists(dir_ / "sent"); }));
  }

  Leaks leaks() {
    std::this_thread::sleep_for(300ms);
    stop("sender");
    std::this_thread::sleep_for(200ms);
    stop("capture");
    Leaks l;
    l.sent = std::atoi(readFile(dir_ / "sent").c_str());
    l.lines = shOut("tcpdump -tt -nn -r " + capture() + " 'not (" + kAllowed + ")' 2>/dev/null");
    std::istringstream in(l.lines);
    double first = 0, last = -1;
    for (std::string line; std::getline(in, line);) {
      const double t = std::atof(line.c_str());
      if (last < 0 || t - last > 0.1) {
        ++l.windows;
        first = t;
      }
      last = t;
      l.longest = std::max(l.longest, last - first);
      ++l.packets;
    }
    const std::string tunnel = shOut("tcpdump -nn -r " + capture() + " '" + kAllowed + "' 2>/dev/null | wc -l");
    // What they were is in the failure message of the case that expects none.
    std::printf("leak: %s: %d packets in %d runs, the longest %.0f ms, beside %s tunnel datagrams and link chatter; %d rounds sent\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), l.packets, l.windows,
                l.longest * 1000, trimmed(tunnel).c_str(), l.sent);
    return l;
  }

  std::string capture() const { return (dir_ / "o0.pcap").string(); }

  Netns outside_{"qlo"};
  Netns peer_{"qlp"};
  Netns client_{"qlc", kResolv};
  const platform::testing::TempDir tmp_{"leak"};
  const fs::path& dir_ = tmp_.path();
  std::string server_ = "ql" + std::to_string(::getpid());
  e2e::TunnelKeys keys_;
  std::map<std::string, std::string> background_;
  platform::testing::NsProcess service_;
};

TEST_F(LeakStates, UpReplacingARunningTunnel) {
  // Without a tunnel the sender's tries reach the outside: the capture sees what leaks.
  watch();
  EXPECT_GT(leaks().packets, 0);

  startService();
  ASSERT_EQ(call("up", conf()).value.error, "");
  ASSERT_TRUE(carries());
  watch();
  // The same tunnel asked for again, and a changed one (another DNS server), as a sync brings.
  for (const std::string& next : {conf(), conf("10.70.0.2:51820", "10.8.0.53")}) {
    ASSERT_EQ(call("up", next).value.error, "");
    ASSERT_TRUE(carries());
  }
  const Leaks l = leaks();
  EXPECT_GT(l.sent, 0);
  EXPECT_EQ(l.packets, 0) << l.lines;
}

TEST_F(LeakStates, ServiceKilledAndStartedAgainWithAWantedTunnel) {
  startService();
  ASSERT_EQ(call("up", conf()).value.error, "");
  ASSERT_TRUE(carries());
  watch();
  // The manager's restart of a service that died: the next start restores the tunnel.
  stopService(SIGKILL);
  std::this_thread::sleep_for(500ms);
  startService();
  ASSERT_TRUE(carries()) << readFile(dir_ / "service.log");
  const Leaks l = leaks();
  EXPECT_GT(l.sent, 0);
  EXPECT_EQ(l.packets, 0) << l.lines;
}

// A move from the primary tunnel to a fallback server given by name: the name is looked up
// while a firewall holds the machine closed, and only the service's own question gets out.
TEST_F(LeakStates, MoveToAFallbackServerGivenByName) {
#ifndef QUARLO_SERVICE_FBTLS
  GTEST_SKIP() << "no service program with a core this build can start";
#else
  startService(QUARLO_SERVICE_FBTLS);
  ASSERT_EQ(call("up", conf()).value.error, "");
  ASSERT_TRUE(carries());
  watch();
  ASSERT_EQ(call("up", conf(), "", kFallbackByName).value.error, "");
  ASSERT_TRUE(eventually(5s, [&] { return call("status").value.stats.starts_with("mode=fb\n"); })) << call("status").value.last;
  std::this_thread::sleep_for(500ms);
  const Leaks l = leaks();
  EXPECT_GT(l.sent, 0);
  EXPECT_EQ(l.packets, 0) << l.lines;
  EXPECT_NE(shOut("tcpdump -nn -r " + capture() + " 'udp and dst port 53 and udp[20:4] = 0x02666204' 2>/dev/null"), "")
      << "the name was looked up, beside the tunnel";
#endif
}

TEST_F(LeakStates, PortRotation) {
  // The configured port gets nothing; the second one reaches the server's socket.
  ASSERT_EQ(peer_.run(e2e::kRotationFirewall), 0);
  startService();
  ASSERT_EQ(call("up", conf("10.70.0.2:51822"), "51822, 51821").value.error, "");
  watch();
  ASSERT_TRUE(eventually(30s, [&] {
    return call("status").value.stats.find("endpoint=10.70.0.2:51821\n") != std::string::npos;
  }));
  ASSERT_TRUE(carries());
  const Leaks l = leaks();
  EXPECT_GT(l.sent, 0);
  EXPECT_EQ(l.packets, 0) << l.lines;
}

// The guard's timeline on a clock the test moves: each of the guard's waits lasts 20 ms, and
// while `fast` is on it also moves the clock by the wait's length. A jump is made inside the
// next wait, where the guard sees it as a gap of more than 30 s: a resume from sleep.
struct GuardClock {
  std::atomic<bool> fast{false};
  std::atomic<int64_t> offsetMs{0};
  std::atomic<int64_t> jumpMs{0};
  std::atomic<int> ticks{0};

  svc::Timing timing() {
    return svc::Timing{[this] { return svc::Clock::now() + std::chrono::milliseconds(offsetMs.load()); },
                       [this](svc::Clock::duration d, const svc::StopSignal& stop) {
                         if (stop.waitFor(20ms)) return false;
                         if (fast) offsetMs += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
                         offsetMs += jumpMs.exchange(0);
                         ++ticks;
                         return true;
                       }};
  }
  void waitTicks(int n) const {
    const int until = ticks + n;
    eventually(20s, [&] { return ticks >= until; });
  }
};

// The service body in this process, in the client's namespace, with the real tunnel module on
// the guard's clock; the peer goes silent and comes back.
class LeakStatesGuard : public LeakStates {
 protected:
  platform::testing::Entered entered_{client_};
};

TEST_F(LeakStatesGuard, GuardAfterThePeerWentSilent) {
  ASSERT_TRUE(entered_.ok());
  GuardClock clock;
  // The module reads the guard's clock too: a tunnel's start and the guard's now must agree,
  // or every tunnel looks older than the limits.
  tunnel::FallbackOptions fallback;
  fallback.now = clock.timing().now;
  tunnel::Module module(tunnel::productDevice(), tunnel::kAdapterName, std::move(fallback));
  svc::ModuleOps ops(module);
  svc::NoUpdater updater;
  svc::Service service(ops, updater, svc::StateFile((dir_ / "state").string()), clock.timing());
  svc::StopSignal stop;
  auto served = std::async(std::launch::async, [&] { return service.serve(stop); });
  ASSERT_TRUE(eventually(5s, [&] { return call("status").ok(); }));
  ASSERT_EQ(call("up", conf(), "", kFallback).value.error, "");
  ASSERT_TRUE(carries());

  watch();
  ASSERT_EQ(peer_.run("nft 'add table ip qsilent; add chain ip qsilent in { type filter hook input priority 0; };"
                      " add rule ip qsilent in udp dport 51820 drop'"),
            0);
  // Past the handshake limits: the guard gives up on the primary tunnel and acts.
  clock.fast = true;
  clock.waitTicks(70);
  clock.fast = false;
  ASSERT_EQ(peer_.run("nft delete table ip qsilent"), 0);
  // As if the machine had slept: the limits count afresh and a reconnect may come at once.
  clock.jumpMs = 1000 * 1000;
  clock.waitTicks(2);
  ASSERT_TRUE(carries()) << call("status").value.last;
  const Leaks l = leaks();
  stop.raise();
  EXPECT_FALSE(served.get());
  EXPECT_GT(l.sent, 0);
  EXPECT_EQ(l.packets, 0) << l.lines;
}

}  // namespace
