// Our device against Debian's wireguard-go, each in its own network namespace: handshakes
// whichever side starts, ping, TCP transfers both ways checked byte for byte (100 MB out,
// 32 MB in), a rekey when our clock passes 120 s, and `wg show` reading our device.
#include <gtest/gtest.h>

#include <memory>

#include "crypto.h"
#include "noise.h"
#include "testkit.h"
#include "uapi.h"

namespace {

using namespace wgtest;

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    demandCookies = std::string(info->name()).find("UnderLoad") != std::string::npos;
    net = std::make_unique<NetnsPair>("i", 91);
    ASSERT_TRUE(net->ok());
    std::string pid = std::to_string(getpid());
    ours = "qia" + pid;
    theirs = "qib" + pid;
    ka = makeKeys();
    kb = makeKeys();
    ASSERT_EQ(ka.pubHex().size(), 64u);

    int st = 0;
    std::string out = sh("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 " + net->inB("wireguard-go " + theirs), &st);
    ASSERT_EQ(st, 0) << out;
    std::string keyFile = "/tmp/qwkey" + pid;
    sh("echo " + kb.priv + " > " + keyFile + " && chmod 600 " + keyFile);
    out = sh(net->inB("wg set " + theirs + " private-key " + keyFile + " listen-port 51821 peer " + ka.pub +
                      " endpoint " + net->ipA + ":51820 allowed-ips 10.7.0.1/32"), &st);
    sh("rm -f " + keyFile);
    ASSERT_EQ(st, 0) << out;
    sh("ip -n " + net->b + " addr add 10.7.0.2/24 dev " + theirs + " && ip -n " + net->b + " link set " + theirs + " up");

    clock = std::make_shared<OffsetClock>();
    ASSERT_TRUE(inNamespace(net->a, [&] {
      auto adapter = wg::createAdapter(ours, 1420);
      ASSERT_TRUE(adapter.ok()) << adapter.error.text;
      wg::Logger log;
      log.error = [](const std::string& s) { fprintf(stderr, "device: %s\n", s.c_str()); };
      wg::DeviceOptions options;
      options.clock = clock;
      options.demandCookies = demandCookies;
      auto dev = wg::createDevice(std::move(adapter.value), log, options);
      ASSERT_TRUE(dev.ok()) << dev.error.text;
      device = std::move(dev.value);
      auto e = device->set("private_key=" + ka.privHex() + "\nlisten_port=51820\nfwmark=4242\nreplace_peers=true\npublic_key=" +
                           kb.pubHex() + "\nendpoint=" + net->ipB + ":51821\nreplace_allowed_ips=true\nallowed_ip=10.7.0.2/32\n");
      ASSERT_FALSE(e) << e.text;
      ASSERT_FALSE(device->up());
    }));
    ASSERT_TRUE(device);
    socketPath = "/var/run/wireguard/" + ours + ".sock";  // the device serves it while up
    sh("ip -n " + net->a + " addr add 10.7.0.1/24 dev " + ours);
  }

  void TearDown() override {
    if (device) device->close();
    EXPECT_NE(access(socketPath.c_str(), F_OK), 0);  // closing removed the socket
    device.reset();
    net.reset();
  }

  std::string ourGet() {
    auto r = device->get();
    return r.ok() ? r.value : "";
  }

  std::unique_ptr<NetnsPair> net;
  std::string ours, theirs;
  KeyPair ka, kb;
  std::shared_ptr<OffsetClock> clock;
  std::unique_ptr<wg::Device> device;
  std::string socketPath;
  bool demandCookies = false;
};

TEST_F(Interop, WeStartThePingAndWgShowReadsUs) {
  int st = 0;
  std::string out = sh(net->inA("ping -c 3 -i 0.2 -W 3 10.7.0.2"), &st);
  EXPECT_EQ(st, 0) << out;
  std::string show = sh(net->inA("wg show " + ours));
  EXPECT_NE(show.find("peer: " + kb.pub), std::string::npos) << show;
  EXPECT_NE(show.find("latest handshake"), std::string::npos) << show;
  EXPECT_NE(show.find("fwmark: 0x1092"), std::string::npos) << show;
  // The mark is on both UDP sockets, where the packet filter sees it.
  std::string socks = sh(net->inA("ss -uane"));
  size_t marks = 0;
  for (size_t p = socks.find("fwmark:0x1092"); p != std::string::npos; p = socks.find("fwmark:0x1092", p + 1)) ++marks;
  EXPECT_EQ(marks, 2u) << socks;
  // wg can also change us: a second allowed IP shows up in our own get text.
  out = sh(net->inA("wg set " + ours + " peer " + kb.pub + " allowed-ips 10.7.0.2/32,10.7.5.0/24"), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(ourGet().find("allowed_ip=10.7.5.0/24"), std::string::npos);
  // A bad line over the socket: an errno trailer and no change.
  std::string before = askSocket(socketPath, "get=1\n\n");
  EXPECT_NE(before.find("listen_port=51820\n"), std::string::npos);
  EXPECT_EQ(before.substr(before.size() - 9), "errno=0\n\n");
  EXPECT_EQ(askSocket(socketPath, "set=1\nlisten_port=51999\nbogus=1\n\n"), "errno=22\n\n");
  EXPECT_EQ(askSocket(socketPath, "get=1\n\n").find("listen_port=51999"), std::string::npos);
  EXPECT_NE(field(ourGet(), "last_handshake_time_sec"), "0");
}

TEST_F(Interop, TheyStartThePing) {
  int st = 0;
  std::string out = sh(net->inB("ping -c 3 -i 0.2 -W 3 10.7.0.1"), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(field(ourGet(), "last_handshake_time_sec"), "0");
  EXPECT_NE(field(ourGet(), "rx_bytes"), "0");
}

TEST_F(Interop, EndpointMovesToIpv6ByUpdateOnly) {
  int st = 0;
  sh(net->inB("wg set " + theirs + " peer " + ka.pub + " endpoint [" + net->ip6A + "]:51820"), &st);
  ASSERT_EQ(st, 0);
  // The port watch's form of a change: only the endpoint of an existing peer.
  auto e = device->set("public_key=" + kb.pubHex() + "\nupdate_only=true\nendpoint=[" + net->ip6B + "]:51821\n");
  ASSERT_FALSE(e) << e.text;
  std::string out = sh(net->inA("ping -c 2 -i 0.2 -W 3 10.7.0.2"), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(field(ourGet(), "endpoint"), "[" + net->ip6B + "]:51821");
  EXPECT_NE(sh(net->inB("wg show " + theirs + " endpoints")).find("[" + net->ip6A + "]:51820"), std::string::npos);
}

TEST_F(Interop, UnderLoadTheirRetryCarriesOurCookie) {
  // We answer wireguard-go's first initiation with a cookie reply; its retry 5 s later carries
  // MAC2 made with that cookie, which we accept.
  int st = 0;
  auto start = std::chrono::steady_clock::now();
  std::string out = sh(net->inB("ping -c 1 -W 12 10.7.0.1"), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_NE(field(ourGet(), "last_handshake_time_sec"), "0");
}

TEST_F(Interop, TheirHandshakeCompletesUnderAFloodOfInitiations) {
  // From another address in their namespace: initiations anyone who knows our public key can
  // make, at a rate that a Diffie-Hellman apiece could not keep up with.
  sh("ip -n " + net->b + " addr add 192.168.91.3/24 dev " + net->vethB);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread flood([&] {
    inNamespace(net->b, [&] {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      inet_pton(AF_INET, "192.168.91.3", &from.sin_addr);
      inet_pton(AF_INET, net->ipA.c_str(), &to.sin_addr);
      to.sin_port = htons(51820);
      if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
      wg::crypto::Key ours{};
      wg::fromHex(ka.pubHex(), ours.data(), 32);
      wg::crypto::Hash key = wg::mac1KeyFor(ours);
      uint8_t m[wg::kInitiationSize];
      while (!stop) {
        for (int i = 0; i < 200; ++i) {  // about 150 000 a second
          wg::crypto::randomBytes(m, sizeof m);
          wg::writeLE32(m, 1);
          wg::crypto::Mac mac1 = wg::crypto::mac(key, {m, wg::kInitiationMac1});
          std::memcpy(m + wg::kInitiationMac1, mac1.data(), 16);
          std::memset(m + wg::kInitiationMac1 + 16, 0, 16);
          if (sendto(s, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(s);
    });
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  uint64_t before = sent.load();
  int st = 0;
  std::string out = sh(net->inB("ping -c 1 -W 15 10.7.0.1"), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(field(ourGet(), "last_handshake_time_sec"), "0");
  uint64_t during = sent.load() - before;
  stop = true;
  flood.join();
  EXPECT_GT(before, 5000u);  // the flood was on before their first initiation
  EXPECT_GT(during, 0u);     // and while they connected
}

TEST_F(Interop, HundredMegabytesOverTcpArriveIntact) {
  // Our way out splits the kernel's super-packets; our way in joins what wireguard-go sends.
  EXPECT_TRUE(arrivesIntact(net->a, net->b, "10.7.0.2", 100u << 20));
  EXPECT_TRUE(arrivesIntact(net->b, net->a, "10.7.0.1", 32u << 20));
}

TEST_F(Interop, RekeysWhenOurClockPassesTwoMinutes) {
  int st = 0;
  sh(net->inA("ping -c 1 -W 3 10.7.0.2"), &st);
  ASSERT_EQ(st, 0);
  std::string theirFirst = trim(sh(net->inB("wg show " + theirs + " latest-handshakes")));
  std::string first = field(ourGet(), "last_handshake_time_sec");
  // wg shows handshake times in whole seconds: let wireguard-go's second turn over first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  clock->advance(121 * wg::Clock::kNsPerSecond);
  // The next packet finds the session past 120 s and starts a new handshake; wireguard-go
  // answers it on its own unshortened clock.
  sh(net->inA("ping -c 2 -i 0.3 -W 3 10.7.0.2"), &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(eventually([&] { return field(ourGet(), "last_handshake_time_sec") != first; })) << ourGet();
  EXPECT_TRUE(eventually([&] { return trim(sh(net->inB("wg show " + theirs + " latest-handshakes"))) != theirFirst; }));
  sh(net->inA("ping -c 2 -i 0.2 -W 3 10.7.0.2"), &st);
  EXPECT_EQ(st, 0);
}

}  // namespace
