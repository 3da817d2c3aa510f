// The real service brings the fallback channel up against Debian's v2ray (VLESS over TLS,
// through the channel's TLS test mode) and everything the client does goes through it; the
// network is the one of fallback_net.h.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fallback_service.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::readFile;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;

class FallbackE2E : public e2e::FallbackServiceTest {
 protected:
  void SetUp() override {
    FallbackServiceTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(net_.caFile()) << net_.certs.caPem;
    startService(QUARLO_SERVICE_FBTLS, {{"QUARLO_FB_TLS_CA", net_.caFile()}, {"QUARLO_FB_CHECK_HOST", "check.test:8080"}});
  }

  bool channelUp() const { return net_.client.run("ip link show quarlo-tcp >/dev/null 2>&1") == 0; }
};

TEST_F(FallbackE2E, EverythingTheClientDoesGoesThroughTheChannelAndDownLeavesNothing) {
  upOnTheChannel();
  ASSERT_TRUE(channelUp());
  EXPECT_EQ(trimmed(net_.client.out("ip -4 route show 10.70.0.2/32")), e2e::kServerHostRoute);

  EXPECT_TRUE(net_.fetch(100 << 20)) << "100 MB, every byte checked";
  EXPECT_EQ(net_.peer("echo 10.90.0.2 7000 200 32 2000"), "200 of 200") << "many short connections at once";
  EXPECT_TRUE(net_.client.out("getent hosts www.behind.test").starts_with("10.90.0.7 ")) << "a lookup over UDP";

  // The probe went to the check host, by name through the channel, and its time is the status.
  ASSERT_TRUE(probeAnswered(10s)) << call("status").value.stats;
  EXPECT_NE(readFile(net_.dir() + "/check.log").find("GET /generate_204 HTTP/1.1"), std::string::npos);
  EXPECT_EQ(call("status").value.last, "");

  ASSERT_EQ(call("down").value.error, "");
  EXPECT_FALSE(channelUp());
  EXPECT_EQ(net_.client.out("ip route show 0.0.0.0/1"), "");
  EXPECT_EQ(net_.client.out("ip -4 route show 10.70.0.2/32"), "");
  EXPECT_NE(net_.client.run("nft list table inet quarlo >/dev/null 2>&1"), 0);
  EXPECT_EQ(readFile(net_.client.resolvConfPath()), e2e::kClientResolv);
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
