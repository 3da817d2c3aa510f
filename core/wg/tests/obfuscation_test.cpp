// Two of our devices with obfuscation values, in two namespaces, watched by tcpdump on the
// link between them: junk of the right sizes before every initiation, no plain message type
// on the wire, TCP both ways with one adapter passing super-packets and the other plain
// packets, and no handshake at all when the h1 values differ.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "testkit.h"

namespace {

using namespace wgtest;

constexpr const char* kObfuscation = "jc=4\njmin=40\njmax=90\ns1=17\ns2=33\nh1=3928541\nh2=7165330\nh3=1188237\nh4=9912003\n";

uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

struct Udp {
  std::string src;
  std::string payload;
};

// UDP payloads over IPv4 from an Ethernet capture file, in order.
std::vector<Udp> readCapture(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), {});
  std::vector<Udp> out;
  if (d.size() < 24) return out;
  for (size_t at = 24; at + 16 <= d.size();) {
    uint32_t caplen = le32(d, at + 8);
    size_t frame = at + 16;
    at = frame + caplen;
    if (at > d.size() || caplen < 14 + 20 + 8) break;
    if (uint8_t(d[frame + 12]) != 0x08 || uint8_t(d[frame + 13]) != 0x00) continue;
    size_t ip = frame + 14;
    size_t ihl = (uint8_t(d[ip]) & 15) * 4;
    if (uint8_t(d[ip + 9]) != 17) continue;
    size_t udp = ip + ihl;
    size_t len = (size_t(uint8_t(d[udp + 4])) << 8 | uint8_t(d[udp + 5])) - 8;
    char src[32];
    snprintf(src, sizeof src, "%u.%u.%u.%u", uint8_t(d[ip + 12]), uint8_t(d[ip + 13]), uint8_t(d[ip + 14]), uint8_t(d[ip + 15]));
    out.push_back({src, d.substr(udp + 8, len)});
  }
  return out;
}

class Obfuscated : public ::testing::Test {
 protected:
  // B's adapter and sockets take plain packets and single datagrams when PLAINB, so both
  // paths meet on one tunnel.
  void start(const std::string& extraA, const std::string& extraB, bool plainB = false) {
    net = std::make_unique<NetnsPair>("o", 93);
    ASSERT_TRUE(net->ok());
    std::string pid = std::to_string(getpid());
    KeyPair ka = makeKeys(), kb = makeKeys();
    clockA = std::make_shared<OffsetClock>();
    struct Side { std::string ns, name, self, peer, peerIp, allowed, extra; uint16_t port; std::shared_ptr<wg::Clock> clock; };
    Side sides[] = {
        {net->a, "qoa" + pid, ka.privHex(), kb.pubHex(), net->ipB + ":51831", "10.8.0.2/32", extraA, 51830, clockA},
        {net->b, "qob" + pid, kb.privHex(), ka.pubHex(), net->ipA + ":51830", "10.8.0.1/32", extraB, 51831, nullptr},
    };
    int i = 0;
    for (auto& s : sides) {
      ASSERT_TRUE(inNamespace(s.ns, [&] {
        auto adapter = wg::createAdapter(s.name, 1420, wg::AdapterOptions{!(plainB && i == 1)});
        ASSERT_TRUE(adapter.ok()) << adapter.error.text;
        wg::DeviceOptions options;
        options.clock = s.clock;
        options.offload = !(plainB && i == 1);
        auto dev = wg::createDevice(std::move(adapter.value), wg::Logger{}, options);
        ASSERT_TRUE(dev.ok());
        auto e = dev.value->set("private_key=" + s.self + "\nlisten_port=" + std::to_string(s.port) + "\n" + s.extra +
                                "public_key=" + s.peer + "\nendpoint=" + s.peerIp + "\nallowed_ip=" + s.allowed + "\n");
        ASSERT_FALSE(e) << e.text;
        ASSERT_FALSE(dev.value->up());
        devices[i] = std::move(dev.value);
      }));
      ASSERT_TRUE(devices[i]);
      sh("ip -n " + s.ns + " addr add 10.8.0." + std::to_string(i + 1) + "/24 dev " + s.name);
      ++i;
    }
  }

  void TearDown() override {
    for (auto& d : devices)
      if (d) d->close();
    net.reset();
  }

  std::unique_ptr<NetnsPair> net;
  std::shared_ptr<OffsetClock> clockA;
  std::unique_ptr<wg::Device> devices[2];
};

TEST_F(Obfuscated, CaptureShowsJunkBeforeEveryInitiationAndNoPlainTypes) {
  start(kObfuscation, kObfuscation);
  std::string pcap = "/tmp/qwcap" + std::to_string(getpid()) + ".pcap";
  std::string logFile = pcap + ".log";
  std::string pid = trim(sh(net->inB("tcpdump --immediate-mode -i " + net->vethB + " -U -n -w " + pcap + " udp > " + logFile + " 2>&1 & echo $!")));
  ASSERT_TRUE(eventually([&] { return sh("cat " + logFile).find("listening on") != std::string::npos; }, 5000));

  int st = 0;
  std::string out = sh(net->inA("ping -c 2 -i 0.2 -W 3 10.8.0.2"), &st);
  EXPECT_EQ(st, 0) << out;
  clockA->advance(121 * wg::Clock::kNsPerSecond);  // the next packet starts a second handshake
  out = sh(net->inA("ping -c 2 -i 0.3 -W 3 10.8.0.2"), &st);
  EXPECT_EQ(st, 0) << out;
  sh("sleep 0.3; kill -INT " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done");

  auto packets = readCapture(pcap);
  if (!getenv("KEEP")) sh("rm -f " + pcap + " " + logFile);
  ASSERT_FALSE(packets.empty());
  int initiations = 0, responses = 0;
  // The capture holds both directions, and the responder's datagrams can land between the
  // initiator's junk and its initiation, as can the initiator's own data on the session being
  // renewed (other threads send it): "before" is judged among the initiator's datagrams that
  // are not transport messages.
  std::vector<size_t> fromA;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i].payload;
    if (p.size() >= 4) {
      uint32_t t = le32(p, 0);
      EXPECT_FALSE(t >= 1 && t <= 4) << "plain type " << t << " in datagram " << i << " of size " << p.size();
    }
    bool transport = p.size() >= 32 && le32(p, 0) == 9912003;
    if (packets[i].src == net->ipA && !transport) fromA.push_back(i);
    if (packets[i].src == net->ipA && p.size() == 17 + 148 && le32(p, 17) == 3928541) {
      ++initiations;
      ASSERT_GE(fromA.size(), 5u);
      for (size_t k = fromA.size() - 5; k < fromA.size() - 1; ++k) {
        const size_t j = fromA[k];
        EXPECT_GE(packets[j].payload.size(), 40u) << j;
        EXPECT_LE(packets[j].payload.size(), 90u) << j;
      }
    }
    if (p.size() == 33 + 92 && le32(p, 33) == 7165330) ++responses;
  }
  EXPECT_GE(initiations, 2);
  EXPECT_GE(responses, 2);
}

TEST_F(Obfuscated, TcpArrivesIntactBothWaysWithOneAdapterWithoutOffload) {
  start(kObfuscation, kObfuscation, true);
  EXPECT_TRUE(arrivesIntact(net->a, net->b, "10.8.0.2", 16u << 20));
  EXPECT_TRUE(arrivesIntact(net->b, net->a, "10.8.0.1", 16u << 20));
}

TEST_F(Obfuscated, TcpCrossesAPathNarrowerThanTheTunnelsDatagrams) {
  // 1452-byte datagrams on a 1300-byte link: the kernel refuses to segment runs that large,
  // and they must go as single datagrams it fragments.
  start("", "");
  sh("ip -n " + net->a + " link set " + net->vethA + " mtu 1300 && ip -n " + net->b + " link set " + net->vethB + " mtu 1300");
  EXPECT_TRUE(arrivesIntact(net->a, net->b, "10.8.0.2", 4u << 20));
}

TEST_F(Obfuscated, DifferentH1NeverHandshakes) {
  std::string a = kObfuscation, b = kObfuscation;
  b.replace(b.find("h1=3928541"), 10, "h1=3928542");
  start(a, b);
  int st = 0;
  sh(net->inA("ping -c 3 -i 0.3 -W 2 10.8.0.2"), &st);
  EXPECT_NE(st, 0);
  for (auto& d : devices) EXPECT_EQ(field(d->get().value, "last_handshake_time_sec"), "0");
}

}  // namespace
