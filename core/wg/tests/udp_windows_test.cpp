// The Windows UDP bind on loopback, and two protocol engines on it: the handshake and the
// transport over real Winsock sockets, in both directions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mswsock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core.h"
#include "engine_kit.h"
#include "io.h"
#include "uapi.h"
#include "udp_windows.h"
#include "winsock_kit.h"

namespace wg {
namespace {

using namespace std::chrono_literals;

using kit::eventually;
using kit::freeUdpPort;
using kit::ipv4;
using kit::MemoryAdapter;

struct Received {
  std::mutex mu;
  std::vector<std::pair<Endpoint, std::string>> datagrams;
  size_t size() {
    std::lock_guard lock(mu);
    return datagrams.size();
  }
  // A bind's receive callback that keeps each datagram with its sender and gives the batch back.
  Bind::Receive into(BatchPool& pool) {
    return [this, &pool](Batch* b) {
      std::lock_guard lock(mu);
      for (size_t i = 0; i < b->count; ++i)
        datagrams.emplace_back(b->packets[i].from,
                               std::string(reinterpret_cast<char*>(b->at(b->packets[i])), b->packets[i].len));
      pool.release(b);
    };
  }
};

Endpoint loopback4(uint16_t port) {
  Endpoint to;
  to.family = 4;
  parseAddress("127.0.0.1", to.addr);
  to.port = port;
  return to;
}

TEST(UdpWindows, ReceivesWhatLoopbackSendsAndSendsBackToIt) {
  BatchPool pool(4);
  Received got;
  auto bind = createPlatformBind();
  auto port = bind->open(0, 0, pool, got.into(pool));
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

// What the system itself answers to the two coalescing options on a fresh UDP socket: 0 where
// it takes them, its error where it refuses (Wine: WSAEINVAL for both).
std::pair<int, int> systemAnswersToCoalescing() {
  kit::startWinsock();
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const DWORD none = 0, most = 65000;
  const int send = setsockopt(s, IPPROTO_UDP, 2, reinterpret_cast<const char*>(&none), sizeof none) == 0 ? 0 : WSAGetLastError();
  const int receive = setsockopt(s, IPPROTO_UDP, 3, reinterpret_cast<const char*>(&most), sizeof most) == 0 ? 0 : WSAGetLastError();
  closesocket(s);
  return {send, receive};
}

// Runs of equal-sized datagrams, the ones that go as one segmented message where the system
// can, from one bind to another: each must arrive as its own datagram, whole and in order,
// whether the options were taken, refused, or never asked for.
TEST(UdpWindows, CoalescingTheSystemRefusesIsLeftOffAndRunsStillArriveOneByOne) {
  const auto [sendAnswer, receiveAnswer] = systemAnswersToCoalescing();
  std::printf("system: UDP_SEND_MSG_SIZE %d, UDP_RECV_MAX_COALESCED_SIZE %d\n", sendAnswer, receiveAnswer);
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "coalescing asked for" : "coalescing not asked for");
    BatchPool txPool(2), rxPool(4);
    Received got;
    auto tx = createPlatformBind(offload), rx = createPlatformBind(offload);
    auto txPort = tx->open(0, 0, txPool, [&](Batch* b) { txPool.release(b); });
    auto rxPort = rx->open(0, 0, rxPool, got.into(rxPool));
    ASSERT_TRUE(txPort.ok()) << txPort.error.text;
    ASSERT_TRUE(rxPort.ok()) << rxPort.error.text;

    for (const Bind* b : {tx.get(), rx.get()}) {
      const UdpCoalescing c = coalescingOf(*b);
      if (!offload) {
        EXPECT_FALSE(c.send);
        EXPECT_FALSE(c.receive);
        EXPECT_EQ(c.sendRefused, 0) << "an option never asked for is never refused";
        EXPECT_EQ(c.receiveRefused, 0);
      } else {
        EXPECT_EQ(c.send, sendAnswer == 0);
        EXPECT_EQ(c.sendRefused, sendAnswer);
        EXPECT_EQ(c.receive, receiveAnswer == 0);
        EXPECT_EQ(c.receiveRefused, receiveAnswer);
      }
    }

    // Two runs of 1000-byte datagrams, each ended by a shorter one, then single odd sizes.
    std::vector<std::string> sent;
    for (size_t i = 0; i < 90; ++i) {
      const size_t len = i == 39 ? 123 : i == 79 ? 1 : i >= 80 ? 200 + i : 1000;
      std::string d(len, char('a' + i % 26));
      d[0] = char(i);
      sent.push_back(d);
    }
    std::vector<PacketRef> refs;
    for (std::string& d : sent) refs.push_back({reinterpret_cast<uint8_t*>(d.data()), d.size()});
    const Endpoint to = loopback4(rxPort.value);
    size_t total = 0;
    for (const std::string& d : sent) total += d.size();
    EXPECT_EQ(tx->send(to, refs), total);
    ASSERT_TRUE(eventually(5s, [&] { return got.size() >= sent.size(); })) << got.size();
    std::this_thread::sleep_for(50ms);  // nothing more may follow: a joined run cut wrongly would
    std::lock_guard lock(got.mu);
    ASSERT_EQ(got.datagrams.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got.datagrams[i].second, sent[i]) << "datagram " << i;
      EXPECT_EQ(got.datagrams[i].first.port, txPort.value);
    }
    rx->close();
    tx->close();
  }
}

// A system that says it takes segmented sends and then refuses each one with REFUSAL; single
// datagrams go out through the real WSASendMsg.
std::atomic<int> refusal{0}, segmentedTries{0};
int refusingSendMsg(SOCKET s, WSAMSG* msg, DWORD* sent) {
  if (msg->Control.len > 0) {
    ++segmentedTries;
    return refusal.load();
  }
  return WSASendMsg(s, msg, 0, sent, nullptr, nullptr) == 0 ? 0 : WSAGetLastError();
}

// A segmented send the system refuses goes out datagram by datagram; a refusal that says the
// system cannot segment switches segmenting off for the bind, one that says only this run
// did not fit (too large for the path) keeps it for the next run.
TEST(UdpWindows, ARefusedSegmentedSendGoesOutDatagramByDatagram) {
  struct Case {
    const char* what;
    int refusal;
    bool keptOn;
    int triesForTwoRuns;
  };
  for (const Case& c : {Case{"cannot segment", WSAEINVAL, false, 1}, Case{"does not support it", WSAEOPNOTSUPP, false, 1},
                        Case{"this run too large", WSAEMSGSIZE, true, 2}}) {
    SCOPED_TRACE(c.what);
    refusal = c.refusal;
    segmentedTries = 0;
    BatchPool txPool(2), rxPool(4);
    Received got;
    auto tx = createWindowsBind({true, true, refusingSendMsg});
    auto rx = createPlatformBind(false);
    ASSERT_TRUE(tx->open(0, 0, txPool, [&](Batch* b) { txPool.release(b); }).ok());
    auto rxPort = rx->open(0, 0, rxPool, got.into(rxPool));
    ASSERT_TRUE(rxPort.ok());
    EXPECT_TRUE(coalescingOf(*tx).send) << "taken as granted";
    const Endpoint to = loopback4(rxPort.value);
    std::vector<std::string> sent;
    for (int run = 0; run < 2; ++run) {
      std::vector<std::string> these;
      for (int i = 0; i < 10; ++i) these.push_back(std::string(800, char('A' + run * 10 + i)));
      std::vector<PacketRef> refs;
      for (std::string& d : these) refs.push_back({reinterpret_cast<uint8_t*>(d.data()), d.size()});
      EXPECT_EQ(tx->send(to, refs), 8000u) << "every byte went, singly";
      sent.insert(sent.end(), these.begin(), these.end());
    }
    ASSERT_TRUE(eventually(5s, [&] { return got.size() >= sent.size(); })) << got.size();
    {
      std::lock_guard lock(got.mu);
      ASSERT_EQ(got.datagrams.size(), sent.size());
      for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got.datagrams[i].second, sent[i]) << i;
    }
    EXPECT_EQ(segmentedTries.load(), c.triesForTwoRuns);
    const UdpCoalescing state = coalescingOf(*tx);
    EXPECT_EQ(state.send, c.keptOn);
    EXPECT_EQ(state.sendRefused, c.keptOn ? 0 : c.refusal);
    rx->close();
    tx->close();
  }
}

// Control data as Winsock lays it out: each message a header, its data at WSA_CMSG_LEN(0),
// the next at the aligned end.
struct Control {
  alignas(WSACMSGHDR) char bytes[256] = {};
  size_t len = 0;
  Control& add(int level, int type, DWORD value, size_t claimed = ~size_t(0)) {
    WSACMSGHDR h{};
    h.cmsg_len = claimed != ~size_t(0) ? claimed : WSA_CMSG_LEN(sizeof value);
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(bytes + len, &h, sizeof h);
    std::memcpy(bytes + len + WSA_CMSG_LEN(0), &value, sizeof value);
    len += WSA_CMSG_SPACE(sizeof value);
    return *this;
  }
};

TEST(UdpWindows, TheSegmentSizeIsReadFromTheCoalescedInfoMessageOnly) {
  struct Case {
    const char* what;
    Control control;
    size_t len;  // of the control data handed over; ~0: all that was added
    size_t segment;
  };
  const size_t all = ~size_t(0);
  const std::vector<Case> cases = {
      {"no control data", Control{}, 0, 0},
      {"the coalesced info alone", Control{}.add(IPPROTO_UDP, 3, 1400), all, 1400},
      {"after a packet-info message", Control{}.add(IPPROTO_IP, IP_PKTINFO, 7).add(IPPROTO_UDP, 3, 1280), all, 1280},
      {"the same type at another level is not it", Control{}.add(IPPROTO_IP, 3, 999), all, 0},
      {"the send option's type is not it", Control{}.add(IPPROTO_UDP, 2, 999), all, 0},
      {"a header claiming length 0 ends the walk", Control{}.add(IPPROTO_IP, 1, 0, 0).add(IPPROTO_UDP, 3, 1400), all, 0},
      {"a header claiming more than there is", Control{}.add(IPPROTO_UDP, 3, 1400, 200), all, 0},
      {"cut before the value", Control{}.add(IPPROTO_UDP, 3, 1400), WSA_CMSG_LEN(0), 0},
      {"shorter than a header", Control{}.add(IPPROTO_UDP, 3, 1400), sizeof(WSACMSGHDR) - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(coalescedSegment(c.control.bytes, c.len == all ? c.control.len : c.len), c.segment);
  }
}

TEST(UdpWindows, TwoEnginesHandshakeAndCarryPacketsOverLoopback) {
  ASSERT_TRUE(crypto::init());
  struct Side {
    MemoryAdapter adapter;
    std::unique_ptr<Core> core;
    crypto::Key priv = crypto::generatePrivate();
    uint16_t port = freeUdpPort();
  } a, b;
  Logger log{nullptr, [](const std::string& m) { std::printf("device: %s\n", m.c_str()); }};
  for (Side* s : {&a, &b})
    s->core = std::make_unique<Core>(s->adapter, [] { return createPlatformBind(); }, log, CoreOptions{});
  auto conf = [](Side& self, Side& peer, const char* allowed) {
    return kit::peerConf(self.priv, self.port, crypto::publicFromPrivate(peer.priv), allowed,
                         "127.0.0.1:" + std::to_string(peer.port));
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
