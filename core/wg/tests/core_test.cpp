// Two protocol engines joined by an in-memory wire, on a clock the test moves: the timer
// rules, cookies under load, obfuscation, roaming, replay and the allowed-IPs checks,
// without sockets or waiting.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core.h"
#include "engine_kit.h"
#include "uapi.h"

namespace wg {
namespace {

class ManualClock : public Clock {
 public:
  int64_t monotonicNs() override { return t; }
  int64_t wallNs() override { return 1'700'000'000 * kSecond + t; }
  int64_t t = 1000 * kSecond;
};

struct Datagram {
  Endpoint from, to;
  std::vector<uint8_t> bytes;
};

class Wire {
 public:
  struct Port {
    Bind::Receive receive;
    BatchPool* pool = nullptr;
  };
  std::map<std::string, Port> ports;
  std::deque<Datagram> queue;
  std::vector<Datagram> log;
  std::function<bool(const Datagram&)> drop;  // true: lost on the way

  void pump(int limit = 1000) {
    while (!queue.empty() && limit-- > 0) {
      Datagram d = std::move(queue.front());
      queue.pop_front();
      auto it = ports.find(d.to.toString());
      if (it == ports.end() || !it->second.receive) continue;
      Batch* b = it->second.pool->tryAcquire();
      if (!b) continue;
      b->append(d.bytes.data(), d.bytes.size(), 0, 0);
      b->packets[0].from = d.from;
      it->second.receive(b);
    }
  }
};

class MemoryBind : public Bind {
 public:
  MemoryBind(Wire& w, Endpoint* self) : wire_(w), self_(self) {}
  quarlo::Result<uint16_t> open(uint16_t, uint32_t, BatchPool& pool, Receive r) override {
    wire_.ports[self_->toString()] = {std::move(r), &pool};
    return self_->port;
  }
  quarlo::Error setMark(uint32_t) override { return {}; }
  size_t send(const Endpoint& to, std::span<const PacketRef> datagrams) override {
    size_t bytes = 0;
    for (const PacketRef& p : datagrams) {
      Datagram d{*self_, to, std::vector<uint8_t>(p.data, p.data + p.len)};
      bytes += p.len;
      wire_.log.push_back(d);
      if (wire_.drop && wire_.drop(d)) continue;
      wire_.queue.push_back(std::move(d));
    }
    return bytes;
  }
  void close() override {}

 private:
  Wire& wire_;
  Endpoint* self_;
};

using kit::ipv4;
using kit::MemoryAdapter;

struct Side {
  Endpoint addr;
  MemoryAdapter adapter;
  std::unique_ptr<Core> core;
  crypto::Key priv = crypto::generatePrivate();
  crypto::Key pub = crypto::publicFromPrivate(priv);
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }

  void make(const std::string& extraA = "", const std::string& extraB = "", bool cookiesFromB = false,
            HandshakeMode handshakesB = HandshakeMode::Inline) {
    a.addr = *Endpoint::parse("10.0.0.1:1000");
    b.addr = *Endpoint::parse("10.0.0.2:2000");
    for (Side* s : {&a, &b}) {
      CoreOptions o;
      o.clock = clock;
      o.timerThread = false;
      o.handshakes = HandshakeMode::Inline;
      if (s == &b) o.alwaysUnderLoad = cookiesFromB, o.handshakes = handshakesB;
      s->core = std::make_unique<Core>(s->adapter, [this, s] { return std::make_unique<MemoryBind>(wire, &s->addr); },
                                       Logger{}, o);
    }
    auto conf = [](Side& self, Side& peer, const char* allowed, const std::string& extra) {
      return "private_key=" + toHex(self.priv.data(), 32) + "\n" + extra + "public_key=" + toHex(peer.pub.data(), 32) +
             "\nendpoint=" + peer.addr.toString() + "\nallowed_ip=" + allowed + "\n";
    };
    ASSERT_FALSE(a.core->set(conf(a, b, "10.1.0.0/16", extraA)));
    ASSERT_FALSE(b.core->set(conf(b, a, "10.2.0.0/16", extraB)));
    ASSERT_FALSE(a.core->up());
    ASSERT_FALSE(b.core->up());
  }

  void sendAtoB(size_t payload = 100) {
    auto p = ipv4("10.2.0.1", "10.1.0.1", payload);
    a.core->onTunPacket(p.data(), p.size());
  }
  void sendBtoA(size_t payload = 100) {
    auto p = ipv4("10.1.0.1", "10.2.0.1", payload);
    b.core->onTunPacket(p.data(), p.size());
  }
  // Moves time in steps, running both timer ticks and the wire at each.
  void run(int64_t ns, int64_t step = kSecond / 4) {
    for (int64_t done = 0; done < ns; done += step) {
      clock->t += step;
      a.core->tick();
      b.core->tick();
      wire.pump();
    }
  }
  size_t count(const std::function<bool(const Datagram&)>& f) const {
    size_t n = 0;
    for (auto& d : wire.log) n += f(d);
    return n;
  }
  static bool isInitiation(const Datagram& d) { return d.bytes.size() == 148 && d.bytes[0] == 1; }
  std::string handshakeTime(Side& s) {
    std::string g = s.core->get();
    size_t p = g.find("last_handshake_time_sec=");
    return g.substr(p + 24, g.find('\n', p) - p - 24);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Wire wire;
  Side a, b;
};

TEST_F(CoreTest, FirstPacketHandshakesAndDataFlowsBothWays) {
  make();
  sendAtoB();
  wire.pump();
  ASSERT_EQ(b.adapter.received.size(), 1u);  // the staged packet went out once the session stood
  EXPECT_EQ(b.adapter.received[0], ipv4("10.2.0.1", "10.1.0.1", 100));
  sendBtoA(33);
  wire.pump();
  ASSERT_EQ(a.adapter.received.size(), 1u);
  EXPECT_EQ(a.adapter.received[0].size(), 53u);  // padding is stripped by the IP length
  EXPECT_EQ(count(isInitiation), 1u);
  EXPECT_NE(handshakeTime(a), "0");
  // Transport payloads are padded to 16 bytes: 120 bytes of packet seal as 128 + 16 + 16.
  EXPECT_EQ(count([](const Datagram& d) { return d.bytes.size() == 160 && d.bytes[0] == 4; }), 1u);
}

TEST_F(CoreTest, InitiatorRekeysAfterTwoMinutesResponderDoesNot) {
  make();
  sendAtoB();
  wire.pump();
  run(119 * kSecond, kSecond);
  sendBtoA();  // B is the responder: its age never starts a handshake
  sendAtoB();
  wire.pump();
  EXPECT_EQ(count(isInitiation), 1u);
  run(2 * kSecond, kSecond);
  sendBtoA();
  wire.pump();
  EXPECT_EQ(count([](const Datagram& d) { return isInitiation(d) && d.from.port == 2000; }), 0u);
  sendAtoB();
  wire.pump();
  EXPECT_EQ(count([](const Datagram& d) { return isInitiation(d) && d.from.port == 1000; }), 2u);
  EXPECT_EQ(b.adapter.received.size(), 3u);
}

TEST_F(CoreTest, SessionRefusedAfterThreeMinutes) {
  make();
  sendAtoB();
  wire.pump();
  // From now on no handshake gets through: data must stop at 180 s, not go on with old keys.
  wire.drop = [](const Datagram& d) { return d.bytes.size() == 148 || d.bytes.size() == 92; };
  size_t before = b.adapter.received.size();
  clock->t += 179 * kSecond;
  sendAtoB();
  wire.pump();
  EXPECT_EQ(b.adapter.received.size(), before + 1);
  clock->t += 2 * kSecond;
  sendAtoB();
  wire.pump();
  EXPECT_EQ(b.adapter.received.size(), before + 1);
}

TEST_F(CoreTest, RetriesEveryFiveSecondsThenGivesUpAfterNinety) {
  make();
  wire.drop = [](const Datagram&) { return true; };
  sendAtoB();
  run(120 * kSecond);
  EXPECT_EQ(count(isInitiation), size_t(1 + kMaxHandshakeAttempts));
  wire.drop = nullptr;
  wire.log.clear();
  run(30 * kSecond);
  EXPECT_EQ(count(isInitiation), 0u);  // given up: nothing until new traffic
  EXPECT_TRUE(b.adapter.received.empty());  // and the queued packet was dropped
  sendAtoB();
  wire.pump();
  EXPECT_EQ(b.adapter.received.size(), 1u);
}

TEST_F(CoreTest, PassiveKeepaliveTenSecondsAfterData) {
  make();
  sendAtoB();
  wire.pump();
  wire.log.clear();
  run(9 * kSecond);
  auto keepalivesFromB = [](const Datagram& d) { return d.from.port == 2000 && d.bytes.size() == 32; };
  EXPECT_EQ(count(keepalivesFromB), 0u);
  run(2 * kSecond);
  EXPECT_EQ(count(keepalivesFromB), 1u);
}

TEST_F(CoreTest, NewHandshakeWhenSentDataIsNotAnswered) {
  make();
  sendAtoB();
  wire.pump();
  sendBtoA();  // answered: nothing armed yet
  wire.pump();
  // B's transport messages (its keepalive included) are lost from here on.
  wire.drop = [](const Datagram& d) { return d.from.port == 2000 && d.bytes[0] == 4; };
  run(6 * kSecond);
  sendAtoB();
  wire.pump();
  run(14 * kSecond);
  EXPECT_EQ(count([](const Datagram& d) { return isInitiation(d) && d.from.port == 1000; }), 1u);
  run(2 * kSecond);
  EXPECT_EQ(count([](const Datagram& d) { return isInitiation(d) && d.from.port == 1000; }), 2u);
}

TEST_F(CoreTest, PersistentKeepaliveStartsSessionAndRepeats) {
  make("", "");
  ASSERT_FALSE(a.core->set("public_key=" + toHex(b.pub.data(), 32) + "\npersistent_keepalive_interval=25\n"));
  wire.pump();
  EXPECT_NE(handshakeTime(a), "0");
  wire.log.clear();
  run(51 * kSecond);
  EXPECT_EQ(count([](const Datagram& d) { return d.from.port == 1000 && d.bytes.size() == 32; }), 2u);
}

TEST_F(CoreTest, UnderLoadResponderDemandsCookieFirst) {
  make("", "", true);  // B counts every handshake as load
  sendAtoB();
  wire.pump();
  EXPECT_EQ(count([](const Datagram& d) { return d.bytes.size() == 64 && d.bytes[0] == 3; }), 1u);
  EXPECT_TRUE(b.adapter.received.empty());
  // The retry carries MAC2 from the cookie and is answered.
  run(6 * kSecond);
  EXPECT_EQ(b.adapter.received.size(), 1u);
  EXPECT_EQ(count([](const Datagram& d) { return d.bytes.size() == 64; }), 1u);
}

TEST_F(CoreTest, ResponderCompletesTheHandshakeWhenTheSessionIsConfirmed) {
  make();
  auto fromB = [](const Datagram& d) { return isInitiation(d) && d.from.port == 2000; };
  // B's own initiation is lost, so its retransmit is armed when A's arrives.
  wire.drop = fromB;
  sendBtoA();
  wire.pump();
  // A's initiation is answered, but A's first data on the new session is lost.
  wire.drop = [](const Datagram& d) { return d.from.port == 1000 && d.bytes[0] == 4; };
  sendAtoB();
  wire.pump();
  EXPECT_EQ(handshakeTime(b), "0");  // answered is not complete
  wire.drop = nullptr;
  clock->t += kSecond;
  sendAtoB();
  wire.pump();
  EXPECT_EQ(handshakeTime(b), std::to_string(clock->wallNs() / kSecond));  // stamped at confirmation
  ASSERT_EQ(a.adapter.received.size(), 1u);  // what B had waiting went out on the session
  // The session stands: B's stale retransmit must not start another handshake.
  run(6 * kSecond);
  EXPECT_EQ(count(fromB), 1u);
}

TEST_F(CoreTest, NewPrivateKeyEndsTheOldSessionsAtOnce) {
  make();
  sendAtoB();
  wire.pump();
  ASSERT_EQ(count(isInitiation), 1u);
  // The same key again changes nothing: the session goes on.
  ASSERT_FALSE(a.core->set("private_key=" + toHex(a.priv.data(), 32) + "\n"));
  sendAtoB();
  wire.pump();
  EXPECT_EQ(count(isInitiation), 1u);
  EXPECT_EQ(b.adapter.received.size(), 2u);
  // A new key: B learns A's new public key, and A's next packet needs a new handshake rather
  // than going out on a session of the old key (which B no longer has).
  crypto::Key fresh = crypto::generatePrivate(), freshPub = crypto::publicFromPrivate(fresh);
  ASSERT_FALSE(b.core->set("public_key=" + toHex(a.pub.data(), 32) + "\nremove=true\npublic_key=" + toHex(freshPub.data(), 32) +
                           "\nendpoint=" + a.addr.toString() + "\nallowed_ip=10.2.0.0/16\n"));
  ASSERT_FALSE(a.core->set("private_key=" + toHex(fresh.data(), 32) + "\n"));
  sendAtoB();
  wire.pump();
  EXPECT_EQ(count(isInitiation), 2u);
  EXPECT_EQ(b.adapter.received.size(), 3u);
}

// An initiation anyone who knows B's public key can make: a valid MAC1 over random bytes
// (a throwaway static key would cost the same and open no more).
std::vector<uint8_t> floodInitiation(const crypto::Key& responder, CookieGenerator* cookies = nullptr, int64_t now = 0) {
  std::vector<uint8_t> m(kInitiationSize);
  crypto::randomBytes(m.data(), m.size());
  writeLE32(m.data(), 1);
  if (cookies) {
    cookies->stamp(m.data(), m.size(), now);
  } else {
    crypto::Mac mac1 = crypto::mac(mac1KeyFor(responder), {m.data(), kInitiationMac1});
    std::memcpy(m.data() + kInitiationMac1, mac1.data(), 16);
    std::memset(m.data() + kInitiationMac1 + 16, 0, 16);
  }
  return m;
}

TEST_F(CoreTest, FloodOfInitiationsGetsCookiesNotWorkAndThePeerStillConnects) {
  make("", "", false, HandshakeMode::Manual);
  Endpoint attacker = *Endpoint::parse("10.0.0.66:666");
  constexpr size_t kFlood = 300;
  for (size_t i = 0; i < kFlood; ++i) {
    auto m = floodInitiation(b.pub);
    b.core->onDatagram(m.data(), m.size(), attacker);
  }
  sendAtoB();  // A's initiation waits behind the flood
  wire.pump();
  b.core->runHandshakes();
  // Only what was left when the queue had drained below the load mark got any work.
  EXPECT_LE(b.core->stats().handshakesWorked.load(), Core::kUnderLoad);
  EXPECT_GE(b.core->stats().cookieReplies.load(), kFlood - Core::kUnderLoad);
  // A is a real peer: it was answered (with a cookie or a response) and connects.
  for (int i = 0; i < 30 && b.adapter.received.empty(); ++i) {
    run(kSecond / 4);
    b.core->runHandshakes();
    wire.pump();
  }
  EXPECT_EQ(b.adapter.received.size(), 1u);
}

TEST_F(CoreTest, SourceWithACookieGetsAFewHandshakesASecondAndNoMore) {
  make("", "", false, HandshakeMode::Manual);
  Endpoint attacker = *Endpoint::parse("10.0.0.66:666");
  // The attacker receives at its address, so it has a cookie: its MAC2 is valid.
  CookieGenerator cookies;
  cookies.setRemote(mac1KeyFor(b.pub), cookieKeyFor(b.pub));
  for (size_t i = 0; i < Core::kUnderLoad + 1; ++i) {
    auto m = i == 0 ? floodInitiation(b.pub, &cookies, clock->t) : floodInitiation(b.pub);
    b.core->onDatagram(m.data(), m.size(), attacker);
  }
  b.core->runHandshakes();
  const Datagram* reply = nullptr;
  for (auto& d : wire.log)
    if (d.to == attacker && d.bytes.size() == kCookieReplySize) reply = &d;
  ASSERT_NE(reply, nullptr);
  // The reply answers the first message, the one stamped with these cookies.
  ASSERT_TRUE(cookies.consumeReply(reply->bytes.data(), clock->t));
  uint64_t workedBefore = b.core->stats().handshakesWorked.load();
  constexpr size_t kFlood = 400;
  for (size_t i = 0; i < kFlood; ++i) {
    auto m = floodInitiation(b.pub, &cookies, clock->t);
    b.core->onDatagram(m.data(), m.size(), attacker);
  }
  b.core->runHandshakes();
  uint64_t worked = b.core->stats().handshakesWorked.load() - workedBefore;
  // A burst under load, then whatever was left once the queue had drained.
  EXPECT_LE(worked, RateLimiter::kBurst + Core::kUnderLoad);
  EXPECT_GE(b.core->stats().handshakesLimited.load(), kFlood - RateLimiter::kBurst - Core::kUnderLoad);
}

TEST_F(CoreTest, ObfuscatedPeersConnectAndPlainOnesCannotReadThem) {
  const std::string obf = "jc=3\njmin=10\njmax=50\ns1=15\ns2=27\nh1=1234567\nh2=2345678\nh3=3456789\nh4=4567890\n";
  make(obf, obf);
  sendAtoB();
  wire.pump();
  ASSERT_EQ(b.adapter.received.size(), 1u);
  sendBtoA();
  wire.pump();
  EXPECT_EQ(a.adapter.received.size(), 1u);
  std::vector<size_t> sizes;
  for (auto& d : wire.log) sizes.push_back(d.bytes.size());
  ASSERT_GE(sizes.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sizes[i] >= 10 && sizes[i] <= 50) << sizes[i];
  EXPECT_EQ(sizes[3], 15u + 148);
  EXPECT_EQ(readLE32(wire.log[3].bytes.data() + 15), 1234567u);
  EXPECT_EQ(sizes[4], 27u + 92);
  for (auto& d : wire.log) {
    uint32_t t = readLE32(d.bytes.data());
    EXPECT_FALSE(d.bytes.size() >= 4 && t >= 1 && t <= 4);
  }
}

TEST_F(CoreTest, DifferentH1NeverCompletesAHandshake) {
  make("h1=1111\n", "h1=2222\n");
  sendAtoB();
  run(100 * kSecond);
  EXPECT_EQ(handshakeTime(a), "0");
  EXPECT_EQ(handshakeTime(b), "0");
  EXPECT_EQ(count([](const Datagram& d) { return d.from.port == 2000; }), 0u);  // B never answers
  EXPECT_TRUE(b.adapter.received.empty());
}

TEST_F(CoreTest, JunkAndGarbageGetNoAnswer) {
  make();
  for (size_t len : {0u, 1u, 31u, 32u, 64u, 92u, 148u, 200u}) {
    std::vector<uint8_t> junk(len, 0x5a);
    for (uint8_t type : {1, 2, 3, 4}) {
      if (len >= 4) junk[0] = type, junk[1] = junk[2] = junk[3] = 0;
      b.core->onDatagram(junk.data(), junk.size(), a.addr);
    }
  }
  EXPECT_TRUE(wire.queue.empty());
  EXPECT_TRUE(wire.log.empty());
}

TEST_F(CoreTest, ReplayedTransportIsDeliveredOnce) {
  make();
  sendAtoB();
  wire.pump();
  Datagram data;
  for (auto& d : wire.log)
    if (d.from.port == 1000 && d.bytes[0] == 4 && d.bytes.size() > 32) data = d;
  ASSERT_FALSE(data.bytes.empty());
  size_t before = b.adapter.received.size();
  auto copy = data.bytes;
  b.core->onDatagram(copy.data(), copy.size(), data.from);
  EXPECT_EQ(b.adapter.received.size(), before);
}

TEST_F(CoreTest, ReplayedInitiationGetsNoResponse) {
  make();
  sendAtoB();
  wire.pump();
  Datagram init;
  for (auto& d : wire.log)
    if (isInitiation(d)) init = d;
  size_t responses = count([](const Datagram& d) { return d.bytes.size() == 92; });
  run(2 * kSecond);  // past the flood guard, so only the timestamp stops it
  auto copy = init.bytes;
  b.core->onDatagram(copy.data(), copy.size(), init.from);
  wire.pump();
  EXPECT_EQ(count([](const Datagram& d) { return d.bytes.size() == 92; }), responses);
}

TEST_F(CoreTest, EndpointFollowsLatestAuthenticPacket) {
  make();
  sendAtoB();
  wire.pump();
  EXPECT_NE(b.core->get().find("endpoint=10.0.0.1:1000"), std::string::npos);
  // A's address changes (a new network); B learns it from the first authentic packet.
  wire.ports["10.0.0.9:1999"] = wire.ports["10.0.0.1:1000"];
  a.addr = *Endpoint::parse("10.0.0.9:1999");
  sendAtoB();
  wire.pump();
  EXPECT_NE(b.core->get().find("endpoint=10.0.0.9:1999"), std::string::npos);
  sendBtoA();
  wire.pump();
  EXPECT_EQ(a.adapter.received.size(), 1u);
  // Forged garbage from a third address does not move it.
  std::vector<uint8_t> forged(100, 0);
  forged[0] = 4;
  b.core->onDatagram(forged.data(), forged.size(), *Endpoint::parse("10.0.0.66:6666"));
  EXPECT_NE(b.core->get().find("endpoint=10.0.0.9:1999"), std::string::npos);
}

TEST_F(CoreTest, Ipv6PacketsRouteByLongestPrefix) {
  make();
  crypto::Key c = crypto::publicFromPrivate(crypto::generatePrivate());
  // A third peer owns a longer prefix inside B's range: packets for it do not go to B.
  ASSERT_FALSE(a.core->set("public_key=" + toHex(b.pub.data(), 32) + "\nallowed_ip=fd00:2::/32\n"
                           "public_key=" + toHex(c.data(), 32) + "\nendpoint=10.0.0.3:3000\nallowed_ip=fd00:2:1::/48\n"));
  ASSERT_FALSE(b.core->set("public_key=" + toHex(a.pub.data(), 32) + "\nallowed_ip=fd00:1::/32\n"));
  auto v6 = [](const char* src, const char* dst) {
    std::vector<uint8_t> p(40 + 24, 0x11);
    p[0] = 0x60, p[4] = 0, p[5] = 24;
    parseAddress(src, p.data() + 8);
    parseAddress(dst, p.data() + 24);
    return p;
  };
  auto toB = v6("fd00:1::1", "fd00:2:9::1");
  auto toC = v6("fd00:1::1", "fd00:2:1::1");
  a.core->onTunPacket(toB.data(), toB.size());
  a.core->onTunPacket(toC.data(), toC.size());
  wire.pump();
  ASSERT_EQ(b.adapter.received.size(), 1u);
  EXPECT_EQ(b.adapter.received[0], toB);
  EXPECT_EQ(count([](const Datagram& d) { return d.to.port == 3000; }), 1u);  // C's initiation
}

TEST_F(CoreTest, InnerSourceMustBeAllowedForThePeer) {
  make();
  auto p = ipv4("10.9.9.9", "10.1.0.1", 40);  // B does not allow 10.9.9.9 from A
  a.core->onTunPacket(p.data(), p.size());
  wire.pump();
  EXPECT_TRUE(b.adapter.received.empty());
  EXPECT_NE(handshakeTime(b), "0");  // the session itself worked
}

TEST_F(CoreTest, BadSetChangesNothing) {
  make();
  std::string before = a.core->get();
  auto e = a.core->set("listen_port=5\njc=3\npublic_key=" + toHex(b.pub.data(), 32) + "\nallowed_ip=10.3.0.0/16\nendpoint=nowhere\n");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text.find("line 5"), std::string::npos) << e.text;
  e = a.core->set("jmin=60\njmax=50\n");
  ASSERT_TRUE(e);
  e = a.core->set("h1=77\nh2=77\n");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text.find("h1 and h2 must differ"), std::string::npos) << e.text;
  EXPECT_EQ(a.core->get(), before);
  // update_only on an unknown peer adds nothing; remove takes a peer away.
  crypto::Key other = crypto::publicFromPrivate(crypto::generatePrivate());
  ASSERT_FALSE(a.core->set("public_key=" + toHex(other.data(), 32) + "\nupdate_only=true\nendpoint=10.0.0.5:5\n"));
  EXPECT_EQ(a.core->get(), before);
  ASSERT_FALSE(a.core->set("public_key=" + toHex(b.pub.data(), 32) + "\nremove=true\n"));
  EXPECT_EQ(a.core->get().find("public_key="), std::string::npos);
}

}  // namespace
}  // namespace wg
