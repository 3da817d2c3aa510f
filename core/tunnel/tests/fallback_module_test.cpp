// The fallback channel brought up by the tunnel module inside a client namespace, against
// Debian's v2ray (VLESS over TLS, the channel's test mode) in a server namespace that is also
// the client's gateway, with a host behind it:
//
//   client (this process)  eth0 10.50.0.2 ── 10.50.0.1 eth0p  server, v2ray on 10.60.0.1 / fd60::1
//   quarlo-tcp 10.8.0.2                                        eth1 10.90.0.1 ── 10.90.0.2 host
//
// The host runs the peer servers (7000, 7001), a name server and the check host (8080).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "fallback_peers.h"
#include "netns.h"
#include "test_support.h"
#include "tunnel/tunnel.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::Netns;
using platform::testing::readFile;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;

constexpr const char* kResolv = "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";
constexpr const char* kPub = "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08";
constexpr const char* kHostRoute = "10.60.0.1 via 10.50.0.1 dev eth0 proto 81";

// The extra text is pasted in just before the closing brace, so it has to begin with a comma, as
// in ,"use_alt":true.
std::string record(const std::string& host = "10.60.0.1", const std::string& extra = "") {
  return R"({"host":")" + host + R"(","port":8443,"pub":")" + kPub + R"(","sid":"ab12","sni":"fb.test","id":")" +
         proxy::testing::kTestUser + "\"" + extra + "}";
}

class FallbackModuleTest : public ::testing::Test {
 protected:
  // Everything is built from inside the client namespace: sh acts there, while server_.run and
  // host_.run act in the other two. The certificates come before the server that loads them, and
  // the host's services come last, once its link and routes exist.
  void SetUp() override {
    ASSERT_TRUE(entered_.ok());
    const std::string s = server_.name(), h = host_.name();
    // The veth pair is created here with its far end placed straight into the server's namespace.
    // nodad skips duplicate address detection, so the IPv6 address can be used at once. IPv6 has
    // no default route, hence the separate route to fd60::/64.
    ASSERT_EQ(sh("ip link add eth0 type veth peer name eth0p netns " + s +
                 " && ip addr add 10.50.0.2/24 dev eth0 && ip -6 addr add fd50::2/64 dev eth0 nodad"
                 " && ip link set eth0 up && ip route add default via 10.50.0.1 metric 100"
                 " && ip -6 route add fd60::/64 via fd50::1"),
              0);
    ASSERT_EQ(server_.run("sh -c 'ip addr add 10.50.0.1/24 dev eth0p && ip -6 addr add fd50::1/64 dev eth0p nodad && "
                          "ip link set eth0p up && ip addr add 10.60.0.1/32 dev lo && ip -6 addr add fd60::1/128 dev lo && "
                          "ip link add eth1 type veth peer name eth0 netns " + h + " && ip addr add 10.90.0.1/24 dev eth1 && "
                          "ip link set eth1 up && sysctl -qw net.ipv4.ip_forward=1'"),
              0);
    ASSERT_EQ(host_.run("sh -c 'ip addr add 10.90.0.2/24 dev eth0 && ip link set eth0 up && "
                        "ip route add default via 10.90.0.1'"),
              0);
    // The certificate's name has to match the sni in record().
    certs_ = proxy::testing::makeCerts(dir(), "fb.test");
    ASSERT_TRUE(v2ray_.start(certs_));
    ASSERT_TRUE(proxy::testing::startPeerServers(host_, 7000));
    ASSERT_TRUE(proxy::testing::startNameServer(host_, dir(), "10.90.0.2", {"www.behind.test=10.90.0.7"}));
    ASSERT_TRUE(proxy::testing::startCheckHost(host_, dir(), 8080, 204));
  }

  // This also runs after a test that has already called Down, so a second Down has to be harmless.
  void TearDown() override { module_.Down(); }

  std::string dir() const { return tmp_.path().string(); }

  // The primary tunnel's configuration, which gives the channel's adapter its settings.
  std::string conf() const {
    return "[Interface]\nPrivateKey = YNqHwpcAmVj0lVzPSt3oUnQvqBQyAU+qeQbbGd9gQ0U=\nAddress = 10.8.0.2/32\n"
           "DNS = 10.90.0.2\nMTU = 1380\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
           "Endpoint = 10.60.0.1:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n";
  }

  // With no core given, the certificate text is copied at the moment of the call, so this suits
  // only calls made after SetUp has filled certs_.
  FallbackOptions options(CoreMaker core = {}) const {
    FallbackOptions o;
    o.core = core ? core : tlsTestCore(certs_.caPem);
    o.checkHost = "10.90.0.2:8080";
    return o;
  }

  bool adapterExists() const { return sh(std::string("ip link show ") + kFallbackAdapter + " >/dev/null 2>&1") == 0; }
  bool tableExists() const { return sh("nft list table inet quarlo >/dev/null 2>&1") == 0; }
  std::string hostRoute() const { return trimmed(shOut("ip -4 route show 10.60.0.1/32")); }
  // Error output is folded into the text, so a failed fetch gives something that does not begin
  // with ok.
  bool carries() const {
    return trimmed(shOut(proxy::testing::peerTool() + " fetch 10.90.0.2 7000 2000000 2>&1")).starts_with("ok");
  }

  // Takes the module as an argument because some tests bring up one of their own. It checks both
  // sides: the system (adapter, firewall table, routes, resolv.conf) and what the module reports
  // about itself.
  void expectNothingLeft(Module& m, const std::string& when) const {
    EXPECT_FALSE(adapterExists()) << when;
    EXPECT_FALSE(tableExists()) << when;
    EXPECT_EQ(hostRoute(), "") << when;
    EXPECT_EQ(shOut("ip route show 0.0.0.0/1"), "") << when;
    EXPECT_EQ(readFile("/etc/resolv.conf"), kResolv) << when;
    EXPECT_EQ(m.Mode().mode, "") << when;
    EXPECT_EQ(m.Stats(), "") << when;
  }

  // Declaration order matters, since members are destroyed in reverse: the module goes first, then
  // the server process, and the process leaves the client namespace before the namespaces
  // themselves go.
  Netns server_{"qfs"};
  Netns host_{"qfh"};
  Netns client_{"qfc", kResolv};
  platform::testing::Entered entered_{client_};
  platform::testing::TempDir tmp_{"fbmod"};
  proxy::testing::TestCerts certs_;
  proxy::testing::V2rayServer v2ray_{server_, dir(), "::", {8443, 9443}};
  // The lambda puts off reading certs_ until a core is made. At construction the certificates do
  // not exist yet, and a plain options() would copy an empty text.
  Module module_{productDevice(), "qc" + std::to_string(::getpid()), options([this](proxy::Config c) {
                   return tlsTestCore(certs_.caPem)(std::move(c));
                 })};
};

TEST_F(FallbackModuleTest, UpFBBuildsTheChannelTheProbeReachesTheCheckHostAndDownLeavesNothing) {
  auto err = module_.UpFB(conf(), record());
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(module_.LastError(), "");
  EXPECT_EQ(module_.Mode().mode, "fb");

  const std::string a = kFallbackAdapter;
  EXPECT_NE(shOut("ip -4 -o addr show dev " + a).find("10.8.0.2/32"), std::string::npos);
  EXPECT_NE(shOut("ip -o link show dev " + a).find("mtu 1380"), std::string::npos);
  std::string v4 = shOut("ip -4 route show dev " + a);
  EXPECT_NE(v4.find("0.0.0.0/1"), std::string::npos) << v4;
  EXPECT_NE(v4.find("128.0.0.0/1"), std::string::npos) << v4;
  EXPECT_EQ(hostRoute(), kHostRoute) << "the channel's own connection goes over the physical network";
  EXPECT_NE(readFile("/etc/resolv.conf").find("nameserver 10.90.0.2\n"), std::string::npos);
  EXPECT_TRUE(tableExists());

  EXPECT_TRUE(carries());
  EXPECT_TRUE(shOut("getent hosts www.behind.test").starts_with("10.90.0.7 ")) << "a lookup over UDP through the channel";
  EXPECT_NE(sh("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0) << "the firewall";

  // The first probe goes out as soon as the channel is up.
  ASSERT_TRUE(eventually(10s, [&] { return module_.Stats().find("last_handshake_time_sec=") != std::string::npos; }))
      << module_.Stats();
  const std::string stats = module_.Stats();
  EXPECT_TRUE(stats.starts_with("mode=fb\nlast_handshake_time_sec=")) << stats;
  // The first line, mode=fb and its newline, is 8 characters long, so a search from index 8 skips
  // its equals sign and finds the one before the time. stoll then stops at the end of the line.
  long long at = std::stoll(stats.substr(stats.find('=', 8) + 1));
  long long now = std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
  EXPECT_LE(now - at, 10);
  EXPECT_NE(readFile(dir() + "/check.log").find("GET /generate_204 HTTP/1.1"), std::string::npos);

  module_.Down();
  expectNothingLeft(module_, "after Down");
  EXPECT_EQ(sh("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0) << "the firewall is gone";
}

TEST_F(FallbackModuleTest, AlternativeTransportReportsFb2AndUsesItsPort) {
  // With the main server stopped and the new one listening on 9443 alone, traffic can get through
  // only if the alternative port is used.
  v2ray_.stop();
  proxy::testing::V2rayServer altOnly{server_, dir(), "::", {9443}};
  ASSERT_TRUE(altOnly.start(certs_));
  ASSERT_FALSE(module_.UpFB(conf(), record("10.60.0.1", R"(,"alt":{"port":9443,"path":"/x"},"use_alt":true)")));
  // Mode names the kind of tunnel and stays fb; the transport shows only in Stats, as fb2.
  EXPECT_EQ(module_.Mode().mode, "fb");
  EXPECT_TRUE(module_.Stats().starts_with("mode=fb2\n")) << module_.Stats();
  EXPECT_TRUE(carries()) << "over the alternative port, the only one that answers";

  // The alternative asked for without a port: reported, but the main port carries it.
  altOnly.stop();
  ASSERT_TRUE(v2ray_.start(certs_));
  // There is no Down in between: UpFB replaces the running channel. Port 0 counts as no
  // alternative, so the connection goes to 8443, while the status still follows use_alt.
  ASSERT_FALSE(module_.UpFB(conf(), record("10.60.0.1", R"(,"alt":{"port":0,"path":"/x"},"use_alt":true)")));
  EXPECT_TRUE(module_.Stats().starts_with("mode=fb2\n")) << module_.Stats();
  EXPECT_TRUE(carries());
}

TEST_F(FallbackModuleTest, AnIPv6ServerGetsNoHostRouteAndTheChannelStillComesUp) {
  ASSERT_FALSE(module_.UpFB(conf(), record("fd60::1")));
  EXPECT_EQ(shOut("ip -4 route show proto 81 | grep via"), "") << "no host route";
  EXPECT_EQ(shOut("ip -6 route show fd60::1"), "") << "and none for IPv6 either";
  EXPECT_TRUE(carries());
}

TEST_F(FallbackModuleTest, AnyHttpAnswerCountsAndWithoutOneTheStatusIsTheModeAlone) {
  // The options are built by a lambda called on the spot, since the module takes them when it is
  // constructed.
  Module quiet{productDevice(), "qd" + std::to_string(::getpid()), [this] {
                 auto o = options();
                 o.checkHost = "10.90.0.2:8081";  // nothing listens there
                 return o;
               }()};
  ASSERT_FALSE(quiet.UpFB(conf(), record()));
  // That something does not appear cannot be polled for, so the test waits long enough for the
  // first probe to have gone out.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(quiet.Stats(), "mode=fb\n");
  // The adapter name is fixed, so this channel has to go before the next module brings up its own.
  quiet.Down();

  ASSERT_TRUE(proxy::testing::startCheckHost(host_, dir(), 8082, 503));
  Module refused{productDevice(), "qe" + std::to_string(::getpid()), [this] {
                   auto o = options();
                   o.checkHost = "10.90.0.2:8082";
                   return o;
                 }()};
  ASSERT_FALSE(refused.UpFB(conf(), record()));
  EXPECT_TRUE(eventually(10s, [&] { return refused.Stats().find("last_handshake_time_sec=") != std::string::npos; }))
      << "a 503 is an answer too";
}

TEST_F(FallbackModuleTest, EveryFailureReportsItsMessageAndLeavesNothing) {
  // The core creates its adapter under another name, so the module looks for it in vain; and
  // another kind of adapter holding the name keeps the core from creating its own.
  Module astray{productDevice(), "qa" + std::to_string(::getpid()), options([this](proxy::Config c) {
                  c.inbounds.at(0).tun.name = "quarlo-tcq";
                  return tlsTestCore(certs_.caPem)(std::move(c));
                })};
  struct Case {
    const char* what;
    Module& module;
    std::string conf, fb;
    std::string error;  // exact, or a prefix when it ends with ": "
    std::function<void()> prepare = [] {};
    bool runFirst = true;  // a running channel first, which the failing bring-up must take down
  };
  auto withPub = [&](const std::string& pub) {
    std::string r = record();
    r.replace(r.find(kPub), std::string(kPub).size(), pub);
    return r;
  };
  auto withSid = [&](const std::string& sid) {
    std::string r = record();
    r.replace(r.find("ab12"), 4, sid);
    return r;
  };
  const Case cases[] = {
      {"configuration text that does not parse", module_, "garbage", record(), "неполный файл настроек"},
      {"a record that is not JSON", module_, conf(), "{host", "[json.exception.parse_error.101] "},
      {"a record without host", module_, conf(), R"({"port":8443,"id":"u"})", kErrFbIncomplete},
      {"a record without port", module_, conf(), R"({"host":"10.60.0.1","id":"u"})", kErrFbIncomplete},
      {"a record without id", module_, conf(), R"({"host":"10.60.0.1","port":8443})", kErrFbIncomplete},
      {"a host that does not resolve", module_, conf(), record("no-such-host.invalid"), "запасной вход не найден: "},
      {"a key in standard base64 with padding", module_, conf(), withPub("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="),
       kErrFbKey},
      {"a key of 31 bytes", module_, conf(), withPub("3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IKw"), kErrFbKey},
      {"a short ID of 17 digits", module_, conf(), withSid("0123456789abcdef0"), kErrFbShortId},
      {"no default route", module_, conf(), record(), "нет подключения к интернету: нет маршрута по умолчанию",
       [] { sh("ip route del default"); }},
      {"a core that cannot start", module_, conf(), record(), "запасной канал: TUNSETIFF quarlo-tcp: ",
       [] { sh(std::string("ip tuntap add mode tap ") + kFallbackAdapter); }, false},
      {"an adapter that is not found", astray, conf(), record(), "адаптер запасного канала: quarlo-tcp: ", [] {},
       false},
  };
  for (const auto& c : cases) {
    sh("ip route replace default via 10.50.0.1 metric 100");
    sh(std::string("ip link del ") + kFallbackAdapter + " 2>/dev/null");
    if (c.runFirst) {
      ASSERT_FALSE(c.module.UpFB(conf(), record())) << c.what;
      ASSERT_TRUE(adapterExists()) << c.what;
    }
    c.prepare();
    auto err = c.module.UpFB(c.conf, c.fb);
    if (c.error.ends_with(": ") || c.error.ends_with("] ")) {
      EXPECT_TRUE(err.text.starts_with(c.error) && err.text.size() > c.error.size()) << c.what << ": " << err.text;
    } else {
      EXPECT_EQ(err.text, c.error) << c.what;
    }
    EXPECT_EQ(c.module.LastError(), err.text) << c.what;
    // The replaced channel's firewall stays on for the bring-up that follows a failed one
    // ("down" removes it), also across a name's lookup.
    EXPECT_EQ(tableExists(), c.runFirst) << c.what;
    c.module.Down();
    sh(std::string("ip tuntap del mode tap ") + kFallbackAdapter + " 2>/dev/null");
    // Nothing runs; only the replaced channel's firewall may stay on, for the bring-up that
    // follows a failed move. Down takes it with everything else.
    EXPECT_FALSE(adapterExists()) << c.what;
    EXPECT_EQ(c.module.Mode().mode, "") << c.what;
    c.module.Down();
    expectNothingLeft(c.module, c.what);
    EXPECT_NE(sh("ip link show quarlo-tcq >/dev/null 2>&1"), 0) << c.what;
  }
}

// A thread that cannot be started once everything else is built (route following, after the
// probe already runs): the bring-up fails, the probe's thread is joined rather than left to end
// the process, and nothing of the channel remains.
TEST_F(FallbackModuleTest, AThreadThatCannotStartLeavesNothingAndEndsNothing) {
  for (int failAt : {1, 2}) {
    const std::string what = failAt == 1 ? "the probe's thread" : "route following's thread";
    auto o = options();
    int spawned = 0;
    o.spawn = [&](std::function<void()> f) {
      if (++spawned == failAt) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(f));
    };
    Module m{productDevice(), "qt" + std::to_string(::getpid()), std::move(o)};
    auto err = m.UpFB(conf(), record());
    EXPECT_TRUE(err.text.starts_with("запасной канал: ")) << what << ": " << err.text;
    EXPECT_EQ(m.LastError(), err.text) << what;
    expectNothingLeft(m, what);
  }
}

}  // namespace
}  // namespace tunnel
