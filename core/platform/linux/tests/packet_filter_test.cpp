// The nftables firewall against a real kernel: what may leave a namespace while it is on.
#include "platform/packet_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "../testing/netns.h"
#include "../testing/test_support.h"

namespace platform {
namespace {

using testing::Netns;
// Set both in the policy and on the sockets that play the device; 0 means unmarked in sendUdp().
constexpr uint32_t kMark = 0x5171;

// 0 when the packet got out, else the errno: EPERM when a firewall dropped a datagram. A TCP
// connection counts as out when the far side answered, even with a refusal; a dropped SYN
// ends in the time limit.
int sendUdp(const char* addr, int port, uint32_t mark = 0, int proto = SOCK_DGRAM) {
  int fd = ::socket(AF_INET, proto | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  // On Linux the send timeout also bounds connect(), so a dropped SYN costs one second rather than
  // the kernel's long series of retries.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  int rc = 0;
  if (proto == SOCK_STREAM) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != ECONNREFUSED) rc = errno;
  } else if (::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 1) {
    // Saved before close(), which may change errno.
    rc = errno;
  }
  ::close(fd);
  return rc;
}

class PacketFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "phys" leads to the outside world, "qtun" stands in for the tunnel adapter.
    std::string peer = outside_.name();
    ASSERT_EQ(testing::sh("ip link add phys type veth peer name physp netns " + peer +
                          " && ip link add qtun type veth peer name qtunp netns " + peer),
              0);
    // The default route leads out through phys, so traffic that is not for the tunnel's own
    // network tries to leave outside it.
    ASSERT_EQ(testing::sh("ip addr add 10.9.0.2/24 dev phys && ip link set phys up && "
                          "ip addr add 10.10.0.2/24 dev qtun && ip link set qtun up && "
                          "ip route add default via 10.9.0.1"),
              0);
    ASSERT_EQ(outside_.run("sh -c 'ip addr add 10.9.0.1/24 dev physp && ip link set physp up && "
                           "ip addr add 10.10.0.1/24 dev qtunp && ip link set qtunp up'"),
              0);
    policy_.adapter = "qtun";
    // Looked up after the link is made; interface numbers belong to the namespace the test has
    // entered.
    policy_.ifindex = static_cast<int>(if_nametoindex("qtun"));
    policy_.deviceMark = kMark;
    policy_.dns = {parseAddress("10.10.0.1").value};
  }
  Netns outside_{"qpfo"};
  Netns ns_{"qpf"};
  testing::Entered entered_{ns_};
  std::unique_ptr<PacketFilter> filter_ = openPacketFilter();
  FilterPolicy policy_;
};

TEST_F(PacketFilterTest, ConfinesTrafficToTheTunnelWhileOn) {
  ASSERT_TRUE(entered_.ok());
  // Shows that the route works, so that failures further down are the filter's doing.
  EXPECT_EQ(sendUdp("10.9.0.1", 9999), 0) << "before the filter everything leaves";

  auto err = filter_->enable(policy_);
  ASSERT_FALSE(err) << err.text;
  EXPECT_NE(testing::shOut("nft list table inet quarlo").find("oifname \"qtun\" accept"), std::string::npos);

  struct Case {
    const char* what;
    const char* addr;
    int port;
    uint32_t mark;
    int proto;
    bool passes;
  };
  const Case cases[] = {
      {"outside, unmarked", "10.9.0.1", 9999, 0, SOCK_DGRAM, false},
      {"outside, tcp", "10.9.0.1", 80, 0, SOCK_STREAM, false},
      {"outside, the device's mark", "10.9.0.1", 9999, kMark, SOCK_DGRAM, true},
      {"outside, another mark", "10.9.0.1", 9999, kMark + 1, SOCK_DGRAM, false},
      {"through the tunnel", "10.10.0.1", 9999, 0, SOCK_DGRAM, true},
      {"through the tunnel, tcp", "10.10.0.1", 80, 0, SOCK_STREAM, true},
      {"DNS to the tunnel's server", "10.10.0.1", 53, 0, SOCK_DGRAM, true},
      {"DNS over tcp to the tunnel's server", "10.10.0.1", 53, 0, SOCK_STREAM, true},
      {"DNS to another server through the tunnel", "10.10.0.7", 53, 0, SOCK_DGRAM, false},
      {"DNS to a server outside", "10.9.0.1", 53, 0, SOCK_DGRAM, false},
      {"loopback", "127.0.0.1", 9999, 0, SOCK_DGRAM, true},
  };
  for (const auto& c : cases) {
    int rc = sendUdp(c.addr, c.port, c.mark, c.proto);
    // A dropped datagram is reported to the sender at once as EPERM. For a blocked TCP connection
    // any error will do, as it ends by timing out.
    if (c.passes)
      EXPECT_EQ(rc, 0) << c.what;
    else if (c.proto == SOCK_DGRAM)
      EXPECT_EQ(rc, EPERM) << c.what;
    else
      EXPECT_NE(rc, 0) << c.what;
  }

  // Enabling again replaces the table as a whole: the new DNS server counts, the old does not.
  policy_.dns = {parseAddress("10.10.0.7").value};
  ASSERT_FALSE(filter_->enable(policy_));
  // No one has this address in this test; a datagram counts as out once the local firewall lets it
  // go.
  EXPECT_EQ(sendUdp("10.10.0.7", 53), 0);
  EXPECT_EQ(sendUdp("10.10.0.1", 53), EPERM);

  ASSERT_FALSE(filter_->disable());
  // nft exits with 1 when the table does not exist, so this proves it is gone, not just emptied.
  EXPECT_EQ(testing::sh("nft list table inet quarlo >/dev/null 2>&1"), 1);
  EXPECT_EQ(sendUdp("10.9.0.1", 9999), 0);
  EXPECT_EQ(sendUdp("10.9.0.1", 53), 0);
  EXPECT_FALSE(filter_->disable()) << "disabling twice is harmless";
}

// A container behind this machine: what the machine forwards for it follows the same policy,
// and the answers to what went through the tunnel come back.
TEST_F(PacketFilterTest, ForwardedTrafficLeavesOnlyThroughTheTunnel) {
  ASSERT_TRUE(entered_.ok());
  // A third namespace plays the container, with ns_ as its gateway. Forwarding is switched on in
  // ns_, and packets from here pass through its forwarding path instead of its output path.
  Netns guest("qpfg");
  ASSERT_EQ(testing::sh("ip link add ctr0 type veth peer name eth0 netns " + guest.name() +
                        " && ip addr add 10.11.0.1/24 dev ctr0 && ip link set ctr0 up && sysctl -qw net.ipv4.ip_forward=1"),
            0);
  ASSERT_EQ(guest.run("sh -c 'ip addr add 10.11.0.2/24 dev eth0 && ip link set eth0 up && ip route add default via 10.11.0.1'"),
            0);
  // The outside answers the container through the tunnel's side, and hears on every port.
  ASSERT_EQ(outside_.run("sh -c 'ip addr add 10.10.0.7/24 dev qtunp && ip route add 10.11.0.0/24 via 10.10.0.2'"), 0);
  // The process ID keeps runs side by side from sharing files.
  const std::string heard = "/tmp/qpf-heard-" + std::to_string(::getpid());
  const std::string listen =
      "import socket,select\nss=[]\nfor a in ('10.9.0.1','10.10.0.1','10.10.0.7'):\n"
      "  for p in (53,9999):\n    s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind((a,p));ss.append(s)\n"
      "while True:\n  for s in select.select(ss,[],[])[0]:\n    d,_=s.recvfrom(64)\n"
      "    open('" + heard + "','a').write('%s:%d\\n'%s.getsockname())\n";
  const std::string listener = "/tmp/qpf-listen-" + std::to_string(::getpid()) + ".py";
  { std::ofstream(listener) << listen; }
  // Runs in the background with its process ID written down, so that the end of the test can stop
  // it.
  ASSERT_EQ(testing::sh("ip netns exec " + outside_.name() + " python3 " + listener + " >/dev/null 2>&1 & echo $! > " +
                        listener + ".pid"),
            0);
  auto sendFromGuest = [&](const char* addr, int port) {
    guest.run(std::string("python3 -c \"import socket;socket.socket(socket.AF_INET,socket.SOCK_DGRAM).sendto(b'x',('") +
              addr + "'," + std::to_string(port) + "))\"");
  };
  // A TCP connection through the tunnel: the outside's refusal has to come back in.
  auto tcpAnswered = [&](const char* addr) {
    // Exits with 0 for a refusal and 1 for a timeout or another error. A refusal needs both ways
    // open: the SYN has to get out and the reset has to get back.
    return guest.run(std::string("python3 -c \"import socket,sys\ns=socket.socket();s.settimeout(2)\ntry:\n s.connect(('") +
                     addr + "',80))\nexcept ConnectionRefusedError: sys.exit(0)\nexcept Exception: sys.exit(1)\"") == 0;
  };
  // Sends again on each try, because datagrams sent before the listener has bound its sockets are
  // lost.
  ASSERT_TRUE(testing::eventually(std::chrono::seconds(5), [&] {
    sendFromGuest("10.9.0.1", 9999);
    return testing::readFile(heard).find("10.9.0.1:9999") != std::string::npos;
  })) << "before the filter the container reaches the outside";

  // The record is deleted once the filter is on, so the datagrams heard before do not count as
  // passed. The listener opens the file for each line and so makes a new one.
  ASSERT_FALSE(filter_->enable(policy_));
  ::unlink(heard.c_str());
  struct Case {
    const char* what;
    const char* addr;
    int port;
    bool passes;
  };
  const Case cases[] = {
      {"outside", "10.9.0.1", 9999, false},
      {"DNS to a server outside", "10.9.0.1", 53, false},
      {"through the tunnel", "10.10.0.1", 9999, true},
      {"DNS to the tunnel's server", "10.10.0.1", 53, true},
      {"DNS to another server through the tunnel", "10.10.0.7", 53, false},
  };
  // All are sent before the TCP attempts, whose round trips give the datagrams time to arrive.
  for (const auto& c : cases) sendFromGuest(c.addr, c.port);
  EXPECT_TRUE(tcpAnswered("10.10.0.1")) << "the answer from the tunnel's side comes back in";
  EXPECT_FALSE(tcpAnswered("10.9.0.1"));
  // The datagrams that pass have arrived by the time the TCP answers have.
  const std::string got = testing::readFile(heard);
  for (const auto& c : cases) {
    // The newline closes the match, so a port cannot match the beginning of a longer one.
    const bool arrived = got.find(std::string(c.addr) + ":" + std::to_string(c.port) + "\n") != std::string::npos;
    EXPECT_EQ(arrived, c.passes) << c.what << "\n" << got;
  }
  testing::sh("kill $(cat " + listener + ".pid) 2>/dev/null");
  ::unlink(listener.c_str());
  ::unlink((listener + ".pid").c_str());
  ::unlink(heard.c_str());
}

// With an empty list there is no server to hold DNS to, so any server behind the tunnel may be
// asked; outside it, port 53 is blocked like other traffic.
TEST_F(PacketFilterTest, NoDnsServersLeavesDnsThroughTheTunnelOpen) {
  ASSERT_TRUE(entered_.ok());
  policy_.dns.clear();
  ASSERT_FALSE(filter_->enable(policy_));
  EXPECT_EQ(sendUdp("10.10.0.7", 53), 0);
  EXPECT_EQ(sendUdp("10.9.0.1", 53), EPERM);
}

TEST_F(PacketFilterTest, RefusesAnAdapterNameThatIsNotPlain) {
  ASSERT_TRUE(entered_.ok());
  // The name ends up between quotes in the rules, as the oifname check above shows, so a quote in
  // it would end the string early. The last one has 21 characters, while Linux allows 15 in an
  // interface name.
  for (const char* bad : {"", "a\"; flush ruleset; \"", "name with space", "waytoolongadaptername"}) {
    policy_.adapter = bad;
    EXPECT_TRUE(filter_->enable(policy_)) << bad;
  }
  // A refused policy must not leave a table behind, not even a partial one.
  EXPECT_EQ(testing::sh("nft list table inet quarlo >/dev/null 2>&1"), 1);
}

}  // namespace
}  // namespace platform
