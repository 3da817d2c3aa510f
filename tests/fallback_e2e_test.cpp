// The real service brings the fallback channel up against Debian's v2ray (VLESS over TLS,
// through the channel's TLS test mode) and everything the client does goes through it; the
// network is the one of fallback_net.h.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fallback_net.h"
#include "ipc/ipc.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::readFile;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;

// Gives each test a fresh network, a primary peer and a service process of its own in the client's
// namespace. The network has to stand before the service starts, because the service is launched
// inside it.
class FallbackE2E : public ::testing::Test {
 protected:
  // The socket path is set before the fork, so the service inherits the same path that the test's
  // own calls use.
  void SetUp() override {
    ::setenv("QUARLO_PIPE", (net_.dir() + "/q.sock").c_str(), 1);
    ASSERT_EQ(net_.setUp(), "");
    ASSERT_EQ(net_.startPrimary(QUARLO_WG_BINARY, false), "");
    std::filesystem::create_directories(net_.dir() + "/state");
    startService();
  }

  void TearDown() override {
    stopService();
    ::unsetenv("QUARLO_PIPE");
  }

  void startService() {
    // Written before the fork, so the file is there when the service follows QUARLO_FB_TLS_CA.
    std::ofstream(net_.caFile()) << net_.certs.caPem;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("STATE_DIRECTORY", (net_.dir() + "/state").c_str(), 1);
      ::setenv("QUARLO_FB_TLS_CA", net_.caFile().c_str(), 1);
      ::setenv("QUARLO_FB_CHECK_HOST", "check.test:8080", 1);
      std::string log = net_.dir() + "/service.log";
      ::freopen(log.c_str(), "a", stderr);
      ::execlp("ip", "ip", "netns", "exec", net_.client.name().c_str(), QUARLO_SERVICE_FBTLS, "run",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // "ip netns exec" replaces itself with the command, so this is the pid of the service itself,
    // good for SIGTERM and for listing its children.
    service_ = pid;
    ASSERT_TRUE(eventually(5s, [&] { return call("status").ok(); })) << readFile(net_.dir() + "/service.log");
  }

  void stopService() {
    // TearDown runs even when SetUp failed before the fork; kill with pid 0 would then signal the
    // test's own process group.
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    int status;
    ::waitpid(service_, &status, 0);
    service_ = 0;
  }

  quarlo::Result<ipc::Resp> call(const std::string& cmd, const std::string& conf = "", const std::string& fb = "") {
    ipc::Req r;
    r.cmd = cmd;
    r.conf = conf;
    r.fb = fb;
    return ipc::Call(r, 20s);
  }

  // "up" asking for the fallback channel first, as the app does when the backend tells it to.
  void upOnTheChannel() {
    // ok() covers the exchange with the service, while a failed bring-up is reported in
    // value.error, so both are checked.
    auto up = call("up", net_.conf(), e2e::FallbackNet::record(R"(,"hint":"fb")"));
    ASSERT_TRUE(up.ok()) << up.error.text;
    ASSERT_EQ(up.value.error, "") << readFile(net_.dir() + "/service.log");
    ASSERT_TRUE(call("status").value.stats.starts_with("mode=fb\n")) << call("status").value.stats;
  }

  bool channelUp() const { return net_.client.run("ip link show quarlo-tcp >/dev/null 2>&1") == 0; }

  e2e::FallbackNet net_;
  pid_t service_ = 0;
};

TEST_F(FallbackE2E, EverythingTheClientDoesGoesThroughTheChannelAndDownLeavesNothing) {
  upOnTheChannel();
  ASSERT_TRUE(channelUp());
  // A /32 route wins over the wider routes into the tunnel, which keeps the channel's own
  // connection to the server from looping back into it.
  EXPECT_EQ(trimmed(net_.client.out("ip -4 route show 10.70.0.2/32")), e2e::kServerHostRoute);

  EXPECT_TRUE(net_.fetch(100 << 20)) << "100 MB, every byte checked";
  EXPECT_EQ(net_.peer("echo 10.90.0.2 7000 200 32 2000"), "200 of 200") << "many short connections at once";
  EXPECT_TRUE(net_.client.out("getent hosts www.behind.test").starts_with("10.90.0.7 ")) << "a lookup over UDP";

  // The probe went to the check host, by name through the channel, and its time is the status.
  ASSERT_TRUE(eventually(10s, [&] {
    // The leading newline makes the key match only at the start of a line, not inside a longer
    // name.
    return call("status").value.stats.find("\nlast_handshake_time_sec=") != std::string::npos;
  })) << call("status").value.stats;
  EXPECT_NE(readFile(net_.dir() + "/check.log").find("GET /generate_204 HTTP/1.1"), std::string::npos);
  EXPECT_EQ(call("status").value.last, "");

  ASSERT_EQ(call("down").value.error, "");
  EXPECT_FALSE(channelUp());
  EXPECT_EQ(net_.client.out("ip route show 0.0.0.0/1"), "");
  EXPECT_EQ(net_.client.out("ip -4 route show 10.70.0.2/32"), "");
  EXPECT_NE(net_.client.run("nft list table inet quarlo >/dev/null 2>&1"), 0);
  EXPECT_EQ(readFile(net_.client.resolvConfPath()), e2e::kClientResolv);
  // The service is still running here, so only its children are looked for.
  EXPECT_EQ(trimmed(shOut("pgrep -P " + std::to_string(service_))), "") << "no process of the channel";
  EXPECT_EQ(call("status").value.stats, "");
}

TEST_F(FallbackE2E, WithTheFilterOnOnlyTheChannelsOwnConnectionLeavesAndDnsGoesThroughIt) {
  // A name server on the gateway, right next to the client: without the channel it answers.
  auto foreignLookup = [&] { return net_.client.run("dig +short +time=1 +tries=1 @10.50.0.1 fb.test >/dev/null 2>&1"); };
  // A control: the lookup has to work without the channel, or its failure further down would prove
  // nothing.
  ASSERT_EQ(foreignLookup(), 0);
  upOnTheChannel();

  const std::string capture = net_.dir() + "/o0.pcap";
  // "-Q in" records only what arrives at the outside end, thus what the client sent, and "-U"
  // writes packets to the file without holding them back. The echoed pid is the one signalled
  // later to end the capture.
  const std::string pid = trimmed(shOut("ip netns exec " + net_.outside.name() + " tcpdump -i o0 -Q in -nn -U -w " +
                                        capture + " >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(eventually(5s, [&] { return std::filesystem::exists(capture); }));
  // The file's existence alone does not show that packets are being recorded yet, hence the extra
  // pause.
  std::this_thread::sleep_for(500ms);

  EXPECT_TRUE(net_.fetch(1 << 20));
  EXPECT_TRUE(net_.client.out("getent hosts www.behind.test").starts_with("10.90.0.7 ")) << "DNS through the channel";
  EXPECT_NE(foreignLookup(), 0) << "a name server outside the channel gets nothing";
  EXPECT_NE(net_.client.run("ping -c1 -W1 10.50.0.1 >/dev/null 2>&1"), 0);
  EXPECT_NE(net_.client.run("curl -s -m 2 http://10.50.0.1:8080/ >/dev/null 2>&1"), 0);
  // The server's address is not open as a whole: ping fails although the channel's TCP connection
  // to port 8443 passes.
  EXPECT_NE(net_.client.run("ping -c1 -W1 10.70.0.2 >/dev/null 2>&1"), 0) << "not even to the server, but its port";

  std::this_thread::sleep_for(500ms);
  // The pause before lets late packets in, and SIGINT lets tcpdump finish its file; it is read
  // only after the wait for the process to go.
  sh("kill -INT " + pid);
  eventually(5s, [&] { return sh("kill -0 " + pid + " 2>/dev/null") != 0; });

  const std::string own = "tcp and src host 10.50.0.2 and dst host 10.70.0.2 and dst port 8443";
  std::string all = shOut("tcpdump -nn -r " + capture + " 2>/dev/null");
  std::string channel = shOut("tcpdump -nn -r " + capture + " '" + own + "' 2>/dev/null");
  // Link upkeep is exempt: ARP, and ICMPv6 router and neighbour discovery. Byte 40 is the ICMPv6
  // type, right behind the fixed 40-byte IPv6 header.
  std::string leaked = shOut("tcpdump -nn -r " + capture + " 'not arp and not (" + own +
                             ") and not (icmp6 and (ip6[40] == 133 or ip6[40] == 135 or ip6[40] == 136))' 2>/dev/null");
  // Without this check an empty or unreadable capture would pass the two checks for leaks below.
  EXPECT_NE(channel, "") << "the capture saw the channel's connection:\n" << all;
  EXPECT_EQ(leaked, "") << "nothing else left the client";
  EXPECT_EQ(shOut("tcpdump -nn -r " + capture + " 'port 53' 2>/dev/null"), "") << "no name lookup outside it";
}

}  // namespace
