// The Windows UDP bind on loopback, and two protocol engines on it: the handshake and the
// transport over real Winsock sockets, in both directions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core.h"
#include "io.h"
#include "uapi.h"

namespace wg {
namespace {

using namespace std::chrono_literals;

bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Received {
  std::mutex mu;
  std::vector<std::pair<Endpoint, std::string>> datagrams;
  size_t size() {
    std::lock_guard lock(mu);
    return datagrams.size();
  }
};

TEST(UdpWindows, ReceivesWhatLoopbackSendsAndSendsBackToIt) {
  BatchPool pool(4);
  Received got;
  auto bind = createPlatformBind();
  auto port = bind->open(0, 0, pool, [&](Batch* b) {
    std::lock_guard lock(got.mu);
    for (size_t i = 0; i < b->count; ++i)
      got.datagrams.emplace_back(b->packets[i].from,
                                 std::string(reinterpret_cast<char*>(b->at(b->packets[i])), b->packets[i].len));
    pool.release(b);
  });
  ASSERT_TRUE(port.ok()) << port.error.text;
  ASSERT_NE(port.value, 0);

  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    got.datagrams.clear();
    SOCKET peer = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(peer, INVALID_SOCKET);
    sockaddr_storage to{}, self{};
    int len = 0;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&to);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port.value);
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&to);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port.value);
      sa->sin6_addr = in6addr_loopback;
      len = sizeof *sa;
    }
    for (const char* text : {"one", "two", "three"})
      ASSERT_EQ(sendto(peer, text, static_cast<int>(strlen(text)), 0, reinterpret_cast<sockaddr*>(&to), len),
                static_cast<int>(strlen(text)));
    ASSERT_TRUE(eventually(5s, [&] { return got.size() == 3; })) << got.size();
    int sl = sizeof self;
    getsockname(peer, reinterpret_cast<sockaddr*>(&self), &sl);
    const uint16_t peerPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&self)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&self)->sin6_port);
    {
      std::lock_guard lock(got.mu);
      EXPECT_EQ(got.datagrams[0].second, "one");
      EXPECT_EQ(got.datagrams[2].second, "three");
      EXPECT_EQ(got.datagrams[0].first.port, peerPort);
      EXPECT_EQ(got.datagrams[0].first.family, family == AF_INET ? 4 : 6);
    }
    // And back to where it came from.
    const Endpoint back = got.datagrams[0].first;
    ASSERT_TRUE(bind->send(back, reinterpret_cast<const uint8_t*>("answer"), 6));
    char buf[16] = {};
    DWORD ms = 5000;
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "answer");
    closesocket(peer);
  }
  const auto start = std::chrono::steady_clock::now();
  bind->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the readers end soon after close";
}

class MemoryAdapter : public PacketAdapter {
 public:
  std::string name() const override { return "mem"; }
  int index() const override { return 1; }
  int mtu() const override { return 1420; }
  quarlo::Error start(BatchPool&, Receive) override { return {}; }
  void stop() override {}
  void write(std::span<PacketRef> packets) override {
    std::lock_guard lock(mu);
    for (const PacketRef& p : packets) received.emplace_back(p.data, p.data + p.len);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return received.size();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> received;
};

std::vector<uint8_t> ipv4(const char* src, const char* dst, size_t payload) {
  std::vector<uint8_t> p(20 + payload, 0xab);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  parseAddress(src, p.data() + 12);
  parseAddress(dst, p.data() + 16);
  return p;
}

uint16_t freePort() {
  WSADATA started;
  WSAStartup(MAKEWORD(2, 2), &started);  // the test's own sockets, before any bind starts Winsock
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  closesocket(s);
  return ntohs(sa.sin_port);
}

TEST(UdpWindows, TwoEnginesHandshakeAndCarryPacketsOverLoopback) {
  ASSERT_TRUE(crypto::init());
  struct Side {
    MemoryAdapter adapter;
    std::unique_ptr<Core> core;
    crypto::Key priv = crypto::generatePrivate();
    uint16_t port = freePort();
  } a, b;
  Logger log{nullptr, [](const std::string& m) { std::printf("device: %s\n", m.c_str()); }};
  for (Side* s : {&a, &b})
    s->core = std::make_unique<Core>(s->adapter, [] { return createPlatformBind(); }, log, CoreOptions{});
  auto conf = [](Side& self, Side& peer, const char* allowed) {
    const crypto::Key pub = crypto::publicFromPrivate(peer.priv);
    return "private_key=" + toHex(self.priv.data(), 32) + "\nlisten_port=" + std::to_string(self.port) +
           "\npublic_key=" + toHex(pub.data(), 32) + "\nendpoint=127.0.0.1:" + std::to_string(peer.port) +
           "\nallowed_ip=" + allowed + "\n";
  };
  ASSERT_FALSE(a.core->set(conf(a, b, "10.1.0.0/16")));
  ASSERT_FALSE(b.core->set(conf(b, a, "10.2.0.0/16")));
  ASSERT_FALSE(a.core->up());
  ASSERT_FALSE(b.core->up());

  const auto toB = ipv4("10.2.0.1", "10.1.0.1", 200);
  a.core->onTunPacket(toB.data(), toB.size());
  ASSERT_TRUE(eventually(10s, [&] { return b.adapter.count() == 1; })) << "the staged packet after the handshake";
  EXPECT_EQ(b.adapter.received[0], toB);
  const auto toA = ipv4("10.1.0.1", "10.2.0.1", 1300);
  for (int i = 0; i < 20; ++i) b.core->onTunPacket(toA.data(), toA.size());
  ASSERT_TRUE(eventually(10s, [&] { return a.adapter.count() == 20; })) << a.adapter.count();
  EXPECT_EQ(a.adapter.received.back(), toA);
  EXPECT_NE(a.core->get().find("last_handshake_time_sec="), std::string::npos);
  a.core->down();
  b.core->down();
}

}  // namespace
}  // namespace wg
