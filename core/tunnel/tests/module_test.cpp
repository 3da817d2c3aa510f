// The tunnel module brought up for real inside a client namespace, against a wireguard-go
// server in a peer namespace that is also the client's gateway:
//
//   client (this process)  eth0 10.50.0.2 ── 10.50.0.1 eth0p  peer, endpoint 10.60.0.1
//                          [eth1 10.51.0.2 ── 10.51.0.1 eth1p, for two default routes]
//   tunnel 10.8.0.2 ─────────────────────────────────────────── 10.8.0.1
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "netns.h"
#include "test_support.h"
#include "wggo_device.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using platform::testing::Netns;
using platform::testing::readFile;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;

constexpr const char* kResolv = "nameserver 192.0.2.53\n";

// Each case runs with the product's device and, as a second implementation, wireguard-go.
class ModuleTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(entered_.ok());
    // Keys are made anew for each test. wg ends its output with a newline, which has to be trimmed
    // before the key goes into a command or the configuration.
    clientPriv_ = trimmed(shOut("wg genkey"));
    clientPub_ = trimmed(shOut("echo " + clientPriv_ + " | wg pubkey"));
    serverPriv_ = trimmed(shOut("wg genkey"));
    serverPub_ = trimmed(shOut("echo " + serverPriv_ + " | wg pubkey"));
    psk_ = trimmed(shOut("wg genpsk"));

    const std::string p = peer_.name();
    ASSERT_EQ(sh("ip link add eth0 type veth peer name eth0p netns " + p +
                 " && ip addr add 10.50.0.2/24 dev eth0 && ip link set eth0 up"
                 " && ip route add default via 10.50.0.1 metric 100"),
              0);
    // The endpoint address sits on lo, so it belongs to neither link. It can then be reached over
    // eth0 or, in some tests, over eth1, and the host route decides which.
    ASSERT_EQ(peer_.run("sh -c 'ip addr add 10.50.0.1/24 dev eth0p && ip link set eth0p up"
                        " && ip addr add 10.60.0.1/32 dev lo && sysctl -qw net.ipv4.ip_forward=1'"),
              0);
    // The server: wireguard-go in the peer namespace, configured with wg.
    std::ofstream(keyFile_) << serverPriv_ << "\n";
    // wg takes private and preshared keys from files, not as arguments. The temporary stream
    // closes at the end of the statement, so the key is on disk before wg reads it.
    std::ofstream(pskFile_) << psk_ << "\n";
    // The environment variable makes wireguard-go start even where the kernel has WireGuard built
    // in. It goes into the background by itself, so the command returns and the next one can
    // configure it.
    ASSERT_EQ(peer_.run("env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go " + server_ +
                        " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(peer_.run("wg set " + server_ + " private-key " + keyFile_ + " listen-port 51820 peer " +
                        clientPub_ + " preshared-key " + pskFile_ + " allowed-ips 10.8.0.2/32"),
              0);
    ASSERT_EQ(peer_.run("sh -c 'ip addr add 10.8.0.1/24 dev " + server_ + " && ip link set " + server_ + " up'"), 0);
  }

  // The module comes down first, while its network still exists. The socket and key files are
  // removed by hand because they lie in the file system and do not go with a network namespace.
  void TearDown() override {
    module_.Down();
    ::unlink(("/var/run/wireguard/" + server_ + ".sock").c_str());
    ::unlink(keyFile_.c_str());
    ::unlink(pskFile_.c_str());
  }

  // The endpoint and the allowed prefixes are what tests vary most. Leaving the default routes out
  // of the prefixes also leaves the firewall out.
  std::string conf(const std::string& endpoint = "10.60.0.1:51820",
                   const std::string& allowed = "0.0.0.0/0, ::/0") const {
    return "[Interface]\nPrivateKey = " + clientPriv_ +
           "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\nMTU = 1380\n\n[Peer]\nPublicKey = " + serverPub_ +
           "\nPresharedKey = " + psk_ + "\nEndpoint = " + endpoint + "\nAllowedIPs = " + allowed + "\n";
  }

  // A second way out: eth1 10.51.0.2 to the peer's eth1p 10.51.0.1.
  void addSecondLink() {
    // No default route is added over this link; each test adds the one it needs. A failed ASSERT
    // in a helper returns only from the helper, so callers wrap this in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(sh("ip link add eth1 type veth peer name eth1p netns " + peer_.name() +
                 " && ip addr add 10.51.0.2/24 dev eth1 && ip link set eth1 up"),
              0);
    ASSERT_EQ(peer_.run("sh -c 'ip addr add 10.51.0.1/24 dev eth1p && ip link set eth1p up'"), 0);
  }

  bool adapterExists() const { return sh("ip link show " + adapter_ + " >/dev/null 2>&1") == 0; }
  bool tableExists() const { return sh("nft list table inet quarlo >/dev/null 2>&1") == 0; }
  std::string hostRoute() const { return trimmed(shOut("ip -4 route show 10.60.0.1/32")); }
  bool pingPeer() const { return sh("ping -c1 -W2 10.8.0.1 >/dev/null 2>&1") == 0; }

  // Nothing of a tunnel remains: the state after a failure and after Down.
  void expectNothingLeft(const char* when) {
    EXPECT_FALSE(adapterExists()) << when;
    EXPECT_FALSE(tableExists()) << when;
    EXPECT_EQ(hostRoute(), "") << when;
    EXPECT_EQ(shOut("ip route show 0.0.0.0/1"), "") << when;
    EXPECT_EQ(readFile("/etc/resolv.conf"), kResolv) << when;
    EXPECT_EQ(module_.Mode().mode, "") << when;
    EXPECT_EQ(module_.Mode().since, tunnel::WallClock::time_point{}) << when;
    EXPECT_EQ(module_.Stats(), "") << when;
  }

  // Members are destroyed in reverse order, so the module at the end goes before the process
  // leaves the client namespace, and that happens before the namespaces go.
  Netns peer_{"qmp"};
  Netns client_{"qmc", kResolv};
  platform::testing::Entered entered_{client_};
  // The process ID keeps parallel runs apart. The prefixes are short because Linux allows an
  // interface name no more than 15 characters.
  std::string adapter_ = "qc" + std::to_string(::getpid());
  std::string server_ = "qs" + std::to_string(::getpid());
  std::string keyFile_ = "/tmp/qmkey" + std::to_string(::getpid());
  std::string pskFile_ = "/tmp/qmpsk" + std::to_string(::getpid());
  std::string clientPriv_, clientPub_, serverPriv_, serverPub_, psk_;
  // A parameter other than wireguard_go selects the product's own device.
  Module module_{GetParam() == "wireguard_go" ? testing::wireguardGoDevice() : productDevice(), adapter_};
};

TEST_P(ModuleTest, UpBuildsTheWholeTunnelAndDownLeavesNothing) {
  auto err = module_.Up(conf(), {});
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(module_.LastError(), "");
  EXPECT_EQ(module_.Mode().mode, "kiv");

  EXPECT_NE(shOut("ip -4 -o addr show dev " + adapter_).find("10.8.0.2/32"), std::string::npos);
  EXPECT_NE(shOut("ip -o link show dev " + adapter_).find("mtu 1380"), std::string::npos);
  std::string v4 = shOut("ip -4 route show dev " + adapter_);
  EXPECT_NE(v4.find("0.0.0.0/1"), std::string::npos) << v4;
  EXPECT_NE(v4.find("128.0.0.0/1"), std::string::npos) << v4;
  std::string v6 = shOut("ip -6 route show dev " + adapter_);
  EXPECT_NE(v6.find("::/1"), std::string::npos) << v6;
  EXPECT_NE(v6.find("8000::/1"), std::string::npos) << v6;
  EXPECT_EQ(hostRoute(), "10.60.0.1 via 10.50.0.1 dev eth0 proto 81");
  EXPECT_EQ(readFile("/etc/resolv.conf").find("nameserver 10.8.0.1\n") != std::string::npos, true);
  EXPECT_TRUE(tableExists());

  ASSERT_TRUE(pingPeer()) << "ping through the tunnel";
  ASSERT_EQ(peer_.run("iperf3 -s -1 -D -B 10.8.0.1 -p 5299 >/dev/null 2>&1"), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sh("iperf3 -c 10.8.0.1 -p 5299 -n 4M >/dev/null 2>&1"), 0) << "a TCP transfer through the tunnel";
  // The firewall: the gateway's own address is right next door, but not through the tunnel.
  EXPECT_NE(sh("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0);

  std::string stats = module_.Stats();
  EXPECT_NE(stats.find("endpoint=10.60.0.1:51820\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("rx_bytes="), std::string::npos) << stats;
  EXPECT_NE(stats.find("last_handshake_time_sec="), std::string::npos) << stats;
  EXPECT_EQ(stats.find("last_handshake_time_sec=0\n"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("private_key"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("preshared_key"), std::string::npos) << stats;

  module_.Down();
  expectNothingLeft("after Down");
  EXPECT_EQ(sh("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0) << "the firewall is gone";
}

TEST_P(ModuleTest, WithoutTheDefaultRouteThereIsNoFirewall) {
  // The only prefix is the tunnel's own network. Without a default route no firewall table is
  // made, and the gateway next door still answers.
  ASSERT_FALSE(module_.Up(conf("10.60.0.1:51820", "10.8.0.0/24"), {}));
  EXPECT_FALSE(tableExists());
  EXPECT_NE(shOut("ip -4 route show dev " + adapter_).find("10.8.0.0/24"), std::string::npos);
  EXPECT_TRUE(pingPeer());
  EXPECT_EQ(sh("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0);
}

TEST_P(ModuleTest, PrefixOfALocalNetworkIsAddedBesideItsRouteAndWins) {
  // A network on the physical link whose prefix the tunnel also carries.
  ASSERT_EQ(sh("ip addr add 10.99.0.2/24 dev eth0"), 0);
  // The link's own route is recorded before the tunnel comes up, so that it can be found unchanged
  // beside the tunnel's and again after Down.
  const std::string lan = trimmed(shOut("ip -4 route show 10.99.0.0/24"));
  ASSERT_NE(lan.find("dev eth0"), std::string::npos) << lan;
  auto err = module_.Up(conf("10.60.0.1:51820", "0.0.0.0/0, 10.99.0.0/24"), {});
  ASSERT_FALSE(err) << err.text;
  // Both routes are /24, so prefix length cannot decide between them. ip route get asks the kernel
  // which one it would really use.
  EXPECT_NE(shOut("ip -4 route get 10.99.0.5").find("dev " + adapter_), std::string::npos)
      << shOut("ip -4 route show 10.99.0.0/24");
  EXPECT_NE(shOut("ip -4 route show 10.99.0.0/24").find(lan), std::string::npos) << "the network's own route stays";
  EXPECT_TRUE(pingPeer());
  module_.Down();
  EXPECT_EQ(trimmed(shOut("ip -4 route show 10.99.0.0/24")), lan) << "only the tunnel's route went";
}

TEST_P(ModuleTest, IPv6EndpointGetsNoHostRouteAndIPv6DnsIsNotUsed) {
  ASSERT_EQ(sh("ip -6 addr add fd50::2/64 dev eth0 nodad"), 0);
  ASSERT_EQ(peer_.run("ip -6 addr add fd50::1/64 dev eth0p nodad"), 0);
  std::string text = conf("[fd50::1]:51820", "10.8.0.0/24");
  text.replace(text.find("DNS = 10.8.0.1"), 14, "DNS = fd00::53");
  auto err = module_.Up(text, {});
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(module_.Mode().mode, "kiv");
  EXPECT_EQ(shOut("ip -4 route show proto 81 | grep via"), "") << "no host route";
  EXPECT_EQ(readFile("/etc/resolv.conf"), kResolv) << "only IPv6 DNS servers: none set";
  EXPECT_NE(module_.Stats().find("endpoint=[fd50::1]:51820\n"), std::string::npos) << module_.Stats();
  EXPECT_TRUE(pingPeer());
}

TEST_P(ModuleTest, FailuresReportTheirMessageAndLeaveNothing) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string conf;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  std::string badKey = conf();
  // The text still parses, because the key is present; it fails only when the device settings are
  // rendered.
  badKey.replace(badKey.find(serverPub_), serverPub_.size(), "AAAA");
  const Case cases[] = {
      {"text that does not parse", [] {}, "garbage", "неполный файл настроек"},
      {"a bad key", [] {}, badKey, "неверный ключ в файле настроек"},
      {"an endpoint that does not resolve", [] {}, conf("no-such-host.invalid:51820"),
       "точка входа не найдена: "},
      {"no default route", [] { sh("ip route del default"); }, conf(),
       "нет подключения к интернету: нет маршрута по умолчанию"},
  };
  for (const auto& c : cases) {
    // Each failure replaces a running tunnel: Up takes the old one down first.
    sh("ip route replace default via 10.50.0.1 metric 100");
    // The tunnel that each failing Up has to take down, so the check for leftovers covers the old
    // tunnel as well as the half-built new one.
    ASSERT_FALSE(module_.Up(conf(), {})) << c.what;
    ASSERT_TRUE(adapterExists());
    // Runs after the first tunnel is up, so that a missing default route affects only the second
    // Up.
    c.prepare();
    auto err = module_.Up(c.conf, {});
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(err.text.starts_with(c.error) && err.text.size() > c.error.size()) << c.what << ": " << err.text;
    } else {
      EXPECT_EQ(err.text, c.error) << c.what;
    }
    EXPECT_EQ(module_.LastError(), err.text) << c.what;
    expectNothingLeft(c.what);
  }
}

// What a killed run leaves and the next start's take-over removes, whatever is wanted: the
// routes it added (told by their protocol), a leftover adapter, a socket file nobody answers
// on; someone else's identical-looking route and a live socket stay.
TEST_P(ModuleTest, TakeOverRemovesWhatOnlyAKilledRunLeaves) {
  ASSERT_EQ(sh("ip route add 10.60.0.1/32 via 10.50.0.1 dev eth0 proto 81"), 0);
  ASSERT_EQ(sh("ip route add 10.60.0.2/32 via 10.50.0.1 dev eth0 proto static"), 0);
  ASSERT_EQ(sh("ip tuntap add mode tun name " + adapter_), 0);
  ASSERT_EQ(sh("mkdir -p /var/run/wireguard"), 0);
  const std::string sock = "/var/run/wireguard/" + adapter_ + ".sock";
  ASSERT_EQ(sh("python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.bind('" + sock + "')\""), 0);
  const std::string liveName = "ql" + std::to_string(::getpid());
  const std::string live = "/var/run/wireguard/" + liveName + ".sock";
  ::unlink(live.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", live.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  for (bool wanted : {false, true}) {
    module_.TakeOver(wanted);
    EXPECT_EQ(hostRoute(), "") << wanted;
    EXPECT_EQ(trimmed(shOut("ip -4 route show 10.60.0.2/32")), "10.60.0.2 via 10.50.0.1 dev eth0 proto static") << wanted;
    EXPECT_FALSE(adapterExists()) << wanted;
    EXPECT_NE(::access(sock.c_str(), F_OK), 0) << wanted;
    Module other{productDevice(), liveName};
    other.TakeOver(wanted);
    EXPECT_EQ(::access(live.c_str(), F_OK), 0) << "a socket someone answers on stays";
    module_.Down();
  }
  ::close(fd);
  ::unlink(live.c_str());
  sh("ip route del 10.60.0.2/32");
}

// Route following's thread cannot be started once the whole tunnel stands: the bring-up
// fails and takes down the adapter, the pinned route, the firewall and DNS with it.
TEST_P(ModuleTest, AThreadThatCannotStartLeavesNothing) {
  FallbackOptions o;
  o.spawn = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  Module m{GetParam() == "wireguard_go" ? testing::wireguardGoDevice() : productDevice(), adapter_, std::move(o)};
  auto err = m.Up(conf(), {});
  EXPECT_TRUE(err.text.starts_with("запуск: ")) << err.text;
  EXPECT_EQ(m.LastError(), err.text);
  EXPECT_FALSE(adapterExists());
  EXPECT_FALSE(tableExists());
  EXPECT_EQ(hostRoute(), "");
  EXPECT_EQ(shOut("ip route show 0.0.0.0/1"), "");
  EXPECT_EQ(readFile("/etc/resolv.conf"), kResolv);
  EXPECT_EQ(m.Mode().mode, "");
}

TEST_P(ModuleTest, HostRouteTakesTheLowerMetricAndMovesWhenItGoes) {
  ASSERT_NO_FATAL_FAILURE(addSecondLink());
  ASSERT_EQ(sh("ip route add default via 10.51.0.1 metric 50"), 0);

  ASSERT_FALSE(module_.Up(conf(), {}));
  EXPECT_EQ(hostRoute(), "10.60.0.1 via 10.51.0.1 dev eth1 proto 81");
  ASSERT_TRUE(pingPeer());

  auto since = module_.Mode().since;
  ASSERT_EQ(sh("ip route del default via 10.51.0.1"), 0);
  auto until = std::chrono::steady_clock::now() + 7s;
  while (hostRoute() != "10.60.0.1 via 10.50.0.1 dev eth0 proto 81" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hostRoute(), "10.60.0.1 via 10.50.0.1 dev eth0 proto 81");
  EXPECT_TRUE(pingPeer()) << "the tunnel carries on over the other route";
  EXPECT_EQ(module_.Mode().since, since) << "the same tunnel, not a new one";

  // Something else removes the pinned route: it comes back.
  ASSERT_EQ(sh("ip route del 10.60.0.1/32"), 0);
  until = std::chrono::steady_clock::now() + 7s;
  while (hostRoute().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hostRoute(), "10.60.0.1 via 10.50.0.1 dev eth0 proto 81");
}

TEST_P(ModuleTest, OnlyAMultipathDefaultRouteCarriesTheHostRouteOverItsFirstHop) {
  ASSERT_NO_FATAL_FAILURE(addSecondLink());
  ASSERT_EQ(sh("ip route del default && ip route add default nexthop via 10.51.0.1 dev eth1 nexthop via 10.50.0.1 dev eth0"),
            0);
  auto err = module_.Up(conf(), {});
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(hostRoute(), "10.60.0.1 via 10.51.0.1 dev eth1 proto 81");
  EXPECT_TRUE(pingPeer());
}

TEST_P(ModuleTest, PortWatchMovesToAPortThatAnswers) {
  // The peer also answers on 51821 (redirected to its one socket); 51822 gets nothing.
  ASSERT_EQ(peer_.run("nft 'add table ip qnat; add chain ip qnat pre { type nat hook prerouting priority dstnat; };"
                      " add rule ip qnat pre udp dport 51821 redirect to :51820; "
                      "add table ip qdrop; add chain ip qdrop in { type filter hook input priority 0; };"
                      " add rule ip qdrop in udp dport 51822 drop'"),
            0);
  ASSERT_FALSE(module_.Up(conf("10.60.0.1:51822"), {"51822", "51821"}));
  auto since = module_.Mode().since;
  EXPECT_FALSE(pingPeer());
  auto until = std::chrono::steady_clock::now() + 35s;
  while (module_.Stats().find("endpoint=10.60.0.1:51821\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(500ms);
  EXPECT_NE(module_.Stats().find("endpoint=10.60.0.1:51821\n"), std::string::npos) << module_.Stats();
  EXPECT_TRUE(pingPeer());
  EXPECT_EQ(module_.Mode().since, since) << "the port changed without a new tunnel";
  EXPECT_EQ(hostRoute(), "10.60.0.1 via 10.50.0.1 dev eth0 proto 81");
}

// The parameter also becomes the test's name, where GoogleTest accepts only letters, digits and
// underscores; hence wireguard_go with an underscore.
INSTANTIATE_TEST_SUITE_P(Devices, ModuleTest, ::testing::Values("product", "wireguard_go"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tunnel
