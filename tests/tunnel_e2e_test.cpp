// The service's "up", "down" and "status" drive the real tunnel between namespaces:
//
//   client (the service)          outside (gateway, a host)          peer (the server)
//   eth0 10.50.0.2 ────────────── o0 10.50.0.1   o1 10.70.0.1 ────── eth0 10.70.0.2:51820
//   quarlo 10.8.0.2 ═══════════════════ tunnel ═══════════════════════ 10.8.0.1
//
// The server is our own quarlo-wg or, in another run, Debian's wireguard-go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "ipc/ipc.h"
#include "netns.h"
#include "service_e2e.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::Netns;
using platform::testing::readFile;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;
namespace fs = std::filesystem;

// The client's resolver file before any service runs. expectNothingLeft() compares the file with
// this text byte for byte, so a test that writes another one has to put this back first.
constexpr const char* kResolv = "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";
// The whole line that "ip route" prints, trimmed, so a changed gateway, device or protocol number
// fails the comparison, not only a missing route.
constexpr const char* kHostRoute = "10.70.0.2 via 10.50.0.1 dev eth0 proto 81";

// The fixture's parameter picks the server program. SetUp() links the namespaces and starts the
// server but not the service: each test calls startService() itself, once its own firewall, routes
// or resolver file are in place.
class TunnelE2E : public ::testing::TestWithParam<std::string> {
 protected:
  // The key files must be written before startServer(), whose "wg set" reads them. A failed
  // assertion here skips the test's body, yet TearDown() still runs.
  void SetUp() override {
    e2e::prepareService(dir_);
    keys_ = e2e::TunnelKeys::make(dir_);
    // Trimmed because conf() sets the key into a line of its own text; the file for "wg set" gets
    // its newline back.
    psk_ = trimmed(shOut("wg genpsk"));
    std::ofstream(dir_ / "psk") << psk_ << "\n";

    ASSERT_EQ(platform::testing::linkThroughGateway(client_, outside_, peer_), "");
    startServer();
  }

  // SIGKILL gives the service no chance to tidy up, so a test that wants its cleanup checked must
  // ask for "down" itself.
  void TearDown() override {
    stopService(SIGKILL);
    stopServer();
    ::unsetenv("QUARLO_PIPE");
  }

  // Builds the server's device from nothing: program, keys, address, link up. GuardReconnects...
  // calls it a second time after stopServer(); keys and port are the same, so the client's
  // settings still fit.
  void startServer() {
    std::string cmd = GetParam() == "wireguard_go"
                          ? "env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go " + server_
                          : std::string(QUARLO_WG_BINARY) + " " + server_;
    ASSERT_EQ(peer_.run(cmd + " >/dev/null 2>&1"), 0);
    // "wg set" takes the private and the preshared key as file paths, not as text. The /32 makes
    // the server accept only the client's tunnel address from this peer, and send only that
    // address to it.
    ASSERT_EQ(peer_.run("wg set " + server_ + " private-key " + (dir_ / "server.key").string() +
                        " listen-port 51820 peer " + keys_.clientPub + " preshared-key " + (dir_ / "psk").string() +
                        " allowed-ips 10.8.0.2/32"),
              0);
    ASSERT_EQ(peer_.run("sh -c 'ip addr add 10.8.0.1/24 dev " + server_ + " && ip link set " + server_ + " up'"), 0);
  }

  // Also fit for a server that is not running: the results of the kill, the wait and the unlink
  // are ignored.
  void stopServer() {
    // A network namespace does not separate processes, so pkill sees the whole machine; the
    // process id inside the name picks this run's server. The "$" anchors the name at the end of
    // the command line, which also keeps the shell running pkill from matching itself.
    peer_.run("sh -c 'pkill -f \"" + server_ + "$\"' 2>/dev/null");
    // The device has to be gone before startServer() can create one of the same name.
    eventually(3s, [&] { return peer_.run("ip link show " + server_ + " >/dev/null 2>&1") != 0; });
    ::unlink(("/var/run/wireguard/" + server_ + ".sock").c_str());
  }

  // May be called again after stopService(): the state folder is the same, so the second run finds
  // what the first one stored.
  void startService() { e2e::startService(service_, client_, dir_, QUARLO_SERVICE_BINARY); }
  // SIGKILL plays a crash, with leftovers in place; SIGTERM lets the service end by itself.
  void stopService(int sig) { service_.stop(sig); }

  // The answer has two layers: ok() tells whether the channel answered at all, value.error is the
  // service's own message, empty on success. The wait ends after 20 s.
  quarlo::Result<ipc::Resp> call(const std::string& cmd, const std::string& conf = "",
                                 const std::string& ports = "") {
    return e2e::ask(cmd, conf, ports);
  }

  // Settings that send all traffic through the tunnel and name the server's tunnel address as
  // resolver. Tests vary only the endpoint: another port, or a name that needs a lookup.
  std::string conf(const std::string& endpoint = "10.70.0.2:51820") const {
    return "[Interface]\nPrivateKey = " + keys_.clientPriv +
           "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\nPublicKey = " + keys_.serverPub +
           "\nPresharedKey = " + psk_ + "\nEndpoint = " + endpoint + "\nAllowedIPs = 0.0.0.0/0, ::/0\n";
  }

  bool clientHas(const std::string& cmd, const std::string& what) const {
    return client_.out(cmd).find(what) != std::string::npos;
  }
  // Success means only that the device exists; its link state is not looked at.
  bool adapterUp() const { return client_.run("ip link show quarlo >/dev/null 2>&1") == 0; }
  bool tableExists() const { return client_.run("nft list table inet quarlo >/dev/null 2>&1") == 0; }
  // Selects the exact /32, so the default route, which covers the peer too, is not listed. Empty
  // when the service's route is absent.
  std::string hostRoute() const { return trimmed(client_.out("ip -4 route show 10.70.0.2/32")); }
  bool pingPeer() const { return client_.run("ping -c1 -W2 10.8.0.1 >/dev/null 2>&1") == 0; }
  // Repeats the ping because the first ones may be lost while the handshake is still under way.
  bool tunnelCarries() const {
    return eventually(10s, [&] { return pingPeer(); });
  }

  // Uses EXPECT throughout, so one run reports each trace that stayed; "when" tells the calls
  // apart.
  void expectNothingLeft(const char* when) const {
    EXPECT_FALSE(adapterUp()) << when;
    EXPECT_FALSE(tableExists()) << when;
    EXPECT_EQ(hostRoute(), "") << when;
    EXPECT_EQ(client_.out("ip route show 0.0.0.0/1"), "") << when;
    EXPECT_EQ(client_.out("ip -6 route show ::/1"), "") << when;
    EXPECT_EQ(readFile(client_.resolvConfPath()), kResolv) << when;
  }

  void expectWholeTunnel() const {
    EXPECT_TRUE(clientHas("ip -4 -o addr show dev quarlo", "10.8.0.2/32"));
    std::string v4 = client_.out("ip -4 route show dev quarlo");
    EXPECT_NE(v4.find("0.0.0.0/1"), std::string::npos) << v4;
    EXPECT_NE(v4.find("128.0.0.0/1"), std::string::npos) << v4;
    std::string v6 = client_.out("ip -6 route show dev quarlo");
    EXPECT_NE(v6.find("::/1"), std::string::npos) << v6;
    EXPECT_NE(v6.find("8000::/1"), std::string::npos) << v6;
    EXPECT_EQ(hostRoute(), kHostRoute);
    EXPECT_NE(readFile(client_.resolvConfPath()).find("nameserver 10.8.0.1\n"), std::string::npos);
    EXPECT_TRUE(tableExists());
  }

  // Members are destroyed in reverse order: service_ goes first, before the folder that holds its
  // log and the namespace it runs in.
  Netns outside_{"qeo"};
  Netns peer_{"qep"};
  Netns client_{"qec", kResolv};
  const platform::testing::TempDir tmp_{"e2e"};
  // Must stay below tmp_, from which it is initialised.
  const fs::path& dir_ = tmp_.path();
  // Linux allows 15 characters in a device name; the largest process id, 4194304, gives
  // "qs4194304", 9 characters.
  std::string server_ = "qs" + std::to_string(::getpid());
  e2e::TunnelKeys keys_;
  std::string psk_;
  platform::testing::NsProcess service_;
};

TEST_P(TunnelE2E, UpCarriesTrafficStatusHidesKeysDownLeavesNothing) {
  startService();
  auto up = call("up", conf());
  ASSERT_TRUE(up.ok()) << up.error.text;
  ASSERT_EQ(up.value.error, "") << readFile(dir_ / "service.log");
  expectWholeTunnel();

  ASSERT_TRUE(tunnelCarries());
  // Bound to the tunnel address, so the transfer cannot go round the tunnel; "-1" ends the server
  // after one client. "-D" puts it in the background, hence the pause before the client connects.
  ASSERT_EQ(peer_.run("iperf3 -s -1 -D -B 10.8.0.1 -p 5299 >/dev/null 2>&1"), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client_.run("iperf3 -c 10.8.0.1 -p 5299 -n 8M >/dev/null 2>&1"), 0) << "a TCP transfer";

  auto st = call("status");
  ASSERT_TRUE(st.ok());
  const std::string& stats = st.value.stats;
  EXPECT_NE(stats.find("endpoint=10.70.0.2:51820\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("public_key="), std::string::npos) << stats;
  EXPECT_NE(stats.find("tx_bytes="), std::string::npos) << stats;
  // A zero time would mean no handshake, which the traffic above rules out.
  EXPECT_EQ(stats.find("last_handshake_time_sec=0\n"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("private_key"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("preshared_key"), std::string::npos) << stats;
  EXPECT_EQ(st.value.last, "");

  auto down = call("down");
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down.value.error, "");
  expectNothingLeft("after down");
  EXPECT_EQ(call("status").value.stats, "");
}

TEST_P(TunnelE2E, PortRotationFindsTheAnsweringPortWithoutRebuilding) {
  // The server also answers on 51821 (redirected to its one socket); 51822 gets nothing.
  ASSERT_EQ(peer_.run(e2e::kRotationFirewall), 0);
  startService();
  // The list starts with the dead port and has stray spaces, so the service must both trim the
  // entries and move on to 51821.
  auto up = call("up", conf("10.70.0.2:51822"), " 51822, 51821 ");
  ASSERT_TRUE(up.ok());
  ASSERT_EQ(up.value.error, "");
  // The kernel gives a newly created device a new index, so an equal number later shows the
  // adapter was kept.
  std::string index = client_.out("cat /sys/class/net/quarlo/ifindex");
  EXPECT_TRUE(eventually(30s, [&] {
    return call("status").value.stats.find("endpoint=10.70.0.2:51821\n") != std::string::npos;
  })) << call("status").value.stats;
  EXPECT_TRUE(tunnelCarries());
  EXPECT_EQ(client_.out("cat /sys/class/net/quarlo/ifindex"), index) << "the same adapter: no rebuild";
  EXPECT_EQ(hostRoute(), kHostRoute) << "only the port changed";
  // A port that keeps its handshakes stays.
  std::this_thread::sleep_for(6s);
  EXPECT_NE(call("status").value.stats.find("endpoint=10.70.0.2:51821\n"), std::string::npos);
}

// The parameter becomes part of the test's name, where gtest allows only letters, digits and
// underscores; hence "wireguard_go" without the hyphen.
INSTANTIATE_TEST_SUITE_P(Servers, TunnelE2E, ::testing::Values("quarlo_wg", "wireguard_go"),
                         [](const auto& info) { return info.param; });

// The rest runs against our own server only.
class TunnelE2EOwn : public TunnelE2E {};
// An instantiation covers every TEST_P of its fixture, so tests for one server need a fixture
// class of their own.
INSTANTIATE_TEST_SUITE_P(Server, TunnelE2EOwn, ::testing::Values("quarlo_wg"),
                         [](const auto& info) { return info.param; });

// The probes aim at the gateway, which is on eth0's own link: the tunnel's /1 routes do not draw
// them in, and only the filter can stop them. They must succeed before "up" and after "down", or
// their failure in between would prove nothing.
TEST_P(TunnelE2EOwn, FilterLetsOutOnlyTheTunnelsDatagrams) {
  // A UDP answering machine on the outside host, standing in for a foreign DNS server.
  std::string responder = (dir_ / "responder.py").string();
  std::ofstream(responder) << "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                              "s.bind(('10.50.0.1',53))\nwhile True:\n  d,a=s.recvfrom(2048)\n  s.sendto(d,a)\n";
  std::string ask = (dir_ / "ask.py").string();
  // Exits with 0 only if an answer arrives within 1.5 s, so run() reads as "the server answered".
  std::ofstream(ask) << "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(1.5)\n"
                        "try:\n  s.sendto(b'q',('10.50.0.1',53)); s.recvfrom(2048); sys.exit(0)\n"
                        "except Exception:\n  sys.exit(1)\n";
  ASSERT_EQ(sh("ip netns exec " + outside_.name() + " /usr/bin/python3 " + responder + " >/dev/null 2>&1 &"), 0);
  ASSERT_TRUE(eventually(5s, [&] { return client_.run("/usr/bin/python3 " + ask) == 0; }))
      << "without the tunnel the foreign server answers";

  startService();
  ASSERT_EQ(call("up", conf()).value.error, "");
  ASSERT_TRUE(tunnelCarries());

  std::string capture = (dir_ / "o0.pcap").string();
  // Captures at the gateway's end of the link, incoming only: what is seen there has really left
  // the client. "-U" writes each packet out at once, and the redirected output lets the shell
  // return with the process id while tcpdump goes on.
  std::string pid = trimmed(shOut("ip netns exec " + outside_.name() + " tcpdump -i o0 -Q in -nn -U -w " + capture +
                                  " >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(eventually(5s, [&] { return fs::exists(capture); }));
  // A probe sent before the capture is running would leave no trace, and a leak would pass unseen.
  std::this_thread::sleep_for(500ms);

  EXPECT_NE(client_.run("/usr/bin/python3 " + ask), 0) << "a foreign DNS server gets nothing";
  EXPECT_NE(client_.run("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0);
  // Nothing in this test listens on 8080, so the exit code says little; a leaked connection
  // attempt would show in the capture.
  EXPECT_NE(client_.run("curl -s -m 2 http://10.50.0.1:8080/ >/dev/null 2>&1"), 0);
  EXPECT_NE(client_.run("ping -6 -c1 -W1 fe80::1%eth0 >/dev/null 2>&1"), 0);
  EXPECT_TRUE(pingPeer()) << "the tunnel still carries";

  std::this_thread::sleep_for(500ms);
  // SIGINT lets tcpdump close its file; the wait for its exit comes before the file is read.
  sh("kill -INT " + pid);
  eventually(5s, [&] { return sh("kill -0 " + pid + " 2>/dev/null") != 0; });

  // Everything the client sent the outside host: its tunnel datagrams and link chatter only.
  std::string all = shOut("tcpdump -nn -r " + capture + " 2>/dev/null");
  std::string tunnel = shOut("tcpdump -nn -r " + capture +
                             " 'udp and src host 10.50.0.2 and dst host 10.70.0.2 and dst port 51820' 2>/dev/null");
  // The exact rest of the filter above, less ARP and three ICMPv6 types: router solicitation
  // (133), neighbour solicitation (135) and advertisement (136). Offset 40 is the first byte after
  // the fixed IPv6 header.
  std::string leaked = shOut("tcpdump -nn -r " + capture +
                             " 'not arp and not (udp and src host 10.50.0.2 and dst host 10.70.0.2 and dst port 51820)"
                             " and not (icmp6 and (ip6[40] == 133 or ip6[40] == 135 or ip6[40] == 136))' 2>/dev/null");
  EXPECT_NE(tunnel, "") << "the capture saw the tunnel's datagrams:\n" << all;
  EXPECT_EQ(leaked, "") << "nothing else left the client";

  ASSERT_EQ(call("down").value.error, "");
  EXPECT_EQ(client_.run("/usr/bin/python3 " + ask), 0) << "after down the foreign server answers again";
}

// A name server that drops every question: "up"s whose endpoint is a name wait on it outside
// the state lock, each newer one ends the lookup before it, and "status" and "down" answer at
// once, long before a lookup's 10 s would end.
TEST_P(TunnelE2EOwn, DownAndStatusAnswerWhileUpsWaitOnANameServerThatNeverAnswers) {
  // With these long timeouts the resolver would not give up during the test, so a quick answer can
  // come only from the service ending the lookup.
  const std::string silent = "nameserver 10.50.0.1\noptions timeout:30 attempts:5\n";
  std::ofstream(client_.resolvConfPath(), std::ios::trunc) << silent;
  ASSERT_EQ(outside_.run("nft 'add table ip qdns; add chain ip qdns in { type filter hook input priority 0; };"
                         " add rule ip qdns in udp dport 53 drop'"),
            0);
  startService();
  // This endpoint is an address, so the first "up" needs no lookup.
  ASSERT_EQ(call("up", conf()).value.error, "");
  ASSERT_TRUE(tunnelCarries());

  std::vector<std::future<quarlo::Result<ipc::Resp>>> ups;
  for (int i = 0; i < 16; i++) {
    // Each request needs its own thread because it blocks until its "up" ends; "i" is copied since
    // the loop goes on changing it.
    ups.push_back(std::async(std::launch::async, [this, i] {
      return call("up", conf("never" + std::to_string(i) + ".test:51820"));
    }));
    // Keeps the requests in order, so that each one finds an older one to replace.
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  // The limit of 5 s lies below the lookup's 10 s and the channel's 20 s, so waiting on a lookup
  // shows as a slow answer, not as a lost one.
  auto timed = [&](const char* cmd) {
    const auto start = std::chrono::steady_clock::now();
    auto r = call(cmd);
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("%s answered in %.0f ms with 16 lookups asked\n", cmd,
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_TRUE(r.ok() && r.value.error.empty()) << cmd << ": " << (r.ok() ? r.value.error : r.error.text);
    EXPECT_LT(took, 5s) << cmd << " waited on a lookup";
  };
  timed("status");
  timed("down");
  // All 16 must end this way: the first 15 are replaced by the next "up", the last one by "down".
  for (auto& up : ups) {
    auto r = up.get();
    ASSERT_TRUE(r.ok()) << r.error.text;
    EXPECT_EQ(r.value.error, "подключение отменено более новым запросом");
  }
  EXPECT_EQ(readFile(client_.resolvConfPath()), silent);
  // Only after the check against this test's own text is the usual one put back, because
  // expectNothingLeft() compares with that.
  std::ofstream(client_.resolvConfPath(), std::ios::trunc) << kResolv;
  expectNothingLeft("after down");
  // A wish left in the state file would make the next start bring the tunnel up again.
  EXPECT_EQ(readFile(dir_ / "state/state.json").find("\"want\":true"), std::string::npos);
}

TEST_P(TunnelE2EOwn, SecondInstanceFailsAndLeavesTheRunningTunnelAlone) {
  startService();
  ASSERT_EQ(call("up", conf()).value.error, "");
  ASSERT_TRUE(tunnelCarries());
  const std::string resolv = readFile(client_.resolvConfPath());
  const std::string rules = client_.out("nft list table inet quarlo");

  // A second "run" on the same channel, as a second start would be.
  const std::string err = (dir_ / "second.err").string();
  // Run through the shell, not through service_, to get its exit code and error text while the
  // first instance keeps running.
  const int rc = sh("env QUARLO_PIPE=" + (dir_ / "q.sock").string() + " STATE_DIRECTORY=" + (dir_ / "state").string() +
                    " ip netns exec " + client_.name() + " " + QUARLO_SERVICE_BINARY + " run 2>" + err);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(readFile(err), "канал службы: служба уже запущена (" + (dir_ / "q.sock").string() + ")\n");

  EXPECT_EQ(client_.out("nft list table inet quarlo"), rules) << "the firewall of the running tunnel";
  EXPECT_EQ(readFile(client_.resolvConfPath()), resolv);
  expectWholeTunnel();
  EXPECT_TRUE(tunnelCarries());
  auto st = call("status");
  ASSERT_TRUE(st.ok()) << "the first instance still owns the channel";
  EXPECT_NE(st.value.stats, "");
  ASSERT_EQ(call("down").value.error, "");
  expectNothingLeft("after down");
}

TEST_P(TunnelE2EOwn, HostRouteFollowsTheBestDefaultRoute) {
  // A second way out, with the lower metric.
  ASSERT_EQ(sh("ip link add eth1 netns " + client_.name() + " type veth peer name o2 netns " + outside_.name()), 0);
  ASSERT_EQ(client_.run("sh -c 'ip addr add 10.51.0.2/24 dev eth1 && ip link set eth1 up && "
                        "ip route add default via 10.51.0.1 metric 50'"),
            0);
  ASSERT_EQ(outside_.run("sh -c 'ip addr add 10.51.0.1/24 dev o2 && ip link set o2 up'"), 0);
  startService();
  ASSERT_EQ(call("up", conf()).value.error, "");
  // The new default route has the lower metric, so the host route must take its gateway and
  // device.
  EXPECT_EQ(hostRoute(), "10.70.0.2 via 10.51.0.1 dev eth1 proto 81");
  ASSERT_TRUE(tunnelCarries());

  // Only the default route goes; eth1 and its address stay up. The service therefore has to watch
  // the routes, not the link.
  ASSERT_EQ(client_.run("ip route del default via 10.51.0.1"), 0);
  // The route following looks every 5 s.
  EXPECT_TRUE(eventually(7s, [&] { return hostRoute() == kHostRoute; })) << hostRoute();
  EXPECT_TRUE(tunnelCarries());
  ASSERT_EQ(call("down").value.error, "");
  expectNothingLeft("after down");
}

TEST_P(TunnelE2EOwn, FailuresAnswerTheirMessageAndLeaveNothing) {
  startService();
  // "prepare" runs in the client's namespace once the good tunnel is up; empty means nothing to
  // prepare.
  struct Case {
    const char* what;
    std::string prepare;
    std::string conf;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"text that does not parse", "", "[Interface]\nAddress = 10.8.0.2/32\n", "неполный файл настроек"},
      {"an endpoint that does not resolve", "", conf("no-such-host.invalid:51820"), "точка входа не найдена: "},
      {"no default route", "ip route del default", conf(), "нет подключения к интернету: нет маршрута по умолчанию"},
  };
  for (const auto& c : cases) {
    // A running tunnel first: a failing "up" takes it down before anything else.
    client_.run("ip route replace default via 10.50.0.1 metric 100");
    ASSERT_EQ(call("up", conf()).value.error, "") << c.what;
    ASSERT_TRUE(adapterUp());
    if (!c.prepare.empty()) client_.run(c.prepare);
    auto r = call("up", c.conf);
    ASSERT_TRUE(r.ok()) << c.what;
    // The text after the colon is left open, but it must not be empty.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.value.error.starts_with(c.error) && r.value.error.size() > c.error.size())
          << c.what << ": " << r.value.error;
    else
      EXPECT_EQ(r.value.error, c.error) << c.what;
    EXPECT_EQ(call("status").value.last, r.value.error) << c.what;
    EXPECT_EQ(call("status").value.stats, "") << c.what;
    expectNothingLeft(c.what);
  }
}

TEST_P(TunnelE2EOwn, KilledServiceBringsTheTunnelBackAndCleansUpAfterItself) {
  startService();
  ASSERT_EQ(call("up", conf()).value.error, "");
  ASSERT_TRUE(tunnelCarries());
  stopService(SIGKILL);
  // The adapter went with the process; what it left behind the next start takes over.
  EXPECT_TRUE(eventually(3s, [&] { return !adapterUp(); }));

  startService();
  // The request before the kill was "up", and its stored wish is all the new process has to go by.
  ASSERT_TRUE(eventually(10s, [&] { return adapterUp(); })) << "restored without a request";
  EXPECT_TRUE(tunnelCarries());
  expectWholeTunnel();
  ASSERT_EQ(call("down").value.error, "");
  // The second run found the resolver file already changed by the first, yet it must restore the
  // original text.
  expectNothingLeft("after down in the second run");
}

TEST_P(TunnelE2EOwn, KilledServiceLeftoversHoldUntilTheNextStartClearsThem) {
  startService();
  ASSERT_EQ(call("up", conf()).value.error, "");
  ASSERT_TRUE(tunnelCarries());
  stopService(SIGKILL);
  EXPECT_TRUE(eventually(3s, [&] { return !adapterUp(); }));
  EXPECT_TRUE(tableExists()) << "while no service runs, nothing leaks";
  // The gateway is on the link, so no route is missing here: the table left behind is what stops
  // the ping.
  EXPECT_NE(client_.run("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0);

  // The next start cannot rebuild the tunnel (no way out), and "down" must still leave a clean
  // machine: the firewall gone, the resolver file as it was before the first run.
  ASSERT_EQ(client_.run("ip route del default"), 0);
  startService();
  // A text in "last" shows that the restore was tried and failed; a "down" sent earlier might come
  // before the attempt.
  EXPECT_TRUE(eventually(8s, [&] { return !call("status").value.last.empty(); }));
  ASSERT_EQ(call("down").value.error, "");
  EXPECT_FALSE(tableExists());
  EXPECT_EQ(readFile(client_.resolvConfPath()), kResolv);
  // Works without a default route, since the gateway is on the link; it shows that the filter is
  // gone.
  EXPECT_EQ(client_.run("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0);
}

TEST_P(TunnelE2EOwn, GuardReconnectsWhenTheWayToThePeerComesBack) {
  startService();
  ASSERT_EQ(call("up", conf()).value.error, "");
  ASSERT_TRUE(tunnelCarries());

  // The peer goes away and comes back: the same tunnel carries on once it answers again.
  stopServer();
  // Confirms the outage, so that the later ping is a real recovery.
  EXPECT_FALSE(pingPeer());
  startServer();
  EXPECT_TRUE(eventually(40s, [&] { return pingPeer(); })) << "traffic again after the peer came back";

  // The service restarts while the machine has no way out: the restore fails, the guard
  // keeps the wish and brings the tunnel up once the network is back.
  stopService(SIGTERM);
  ASSERT_EQ(client_.run("ip route del default"), 0);
  startService();
  EXPECT_TRUE(eventually(8s, [&] {
    return call("status").value.last == "нет подключения к интернету: нет маршрута по умолчанию";
  })) << call("status").value.last;
  // Checked before the route returns, so the adapter seen afterwards was built by the guard.
  EXPECT_FALSE(adapterUp());
  ASSERT_EQ(client_.run("ip route add default via 10.50.0.1 metric 100"), 0);
  EXPECT_TRUE(eventually(30s, [&] { return adapterUp(); })) << "the guard reconnected";
  EXPECT_TRUE(tunnelCarries());
  // A successful reconnect must also clear the earlier failure's message.
  EXPECT_EQ(call("status").value.last, "");
}

}  // namespace
