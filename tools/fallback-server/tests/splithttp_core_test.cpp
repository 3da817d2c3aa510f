// The core's alternative transport against our test server between namespaces: SplitHTTP's
// stream-one requests share a few HTTP/2 connections (each one REALITY session), the probe's
// dials among them, and a fault on one stream or one connection stays with what it carried.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>

#include "core_reality_fixture.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;

Config splitConfig(const SplitHttpMux& mux = {}) {
  Config c = coreConfig();
  c.outbounds[0].stream.transport = SplitHttpTransport{"xhttp", "auto", mux};
  return c;
}

// Lines of the server's log that are exactly line.
size_t countLines(const std::string& log, const std::string& line) {
  std::istringstream in(log);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// A connection to the echo peer through the core, kept open; ping() sends a byte and waits
// for it to come back.
class EchoConnection {
 public:
  explicit EchoConnection(uint16_t port = 7000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "10.90.0.2", &a.sin_addr);
    uint8_t request[17] = {'E'};
    request[8] = 0x7f;  // a length no test reaches: the peer echoes until the end
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(fd_, request, sizeof request, 0) == 17;
  }
  ~EchoConnection() { ::close(fd_); }

  bool ping(uint8_t b) {
    if (!ok_ || ::send(fd_, &b, 1, MSG_NOSIGNAL) != 1) return false;
    pollfd p{fd_, POLLIN, 0};
    uint8_t back = 0;
    return ::poll(&p, 1, 5000) == 1 && ::recv(fd_, &back, 1, 0) == 1 && back == b;
  }
  // Whether the core ends the connection (a close or a reset) within `wait`, with nothing
  // delivered before.
  bool endsWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    uint8_t b = 0;
    return ::poll(&p, 1, int(wait.count())) == 1 && ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class SplitHttpOverReality : public CoreOverReality {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(wire());
    // More peers behind the server: the ports the server's faults are tied to.
    ASSERT_TRUE(testing::startPeerServers(host_, 7100));
    ASSERT_TRUE(testing::startPeerServers(host_, 7200));
    ASSERT_TRUE(startServer({"--xhttp-reset-port", "7100", "--xhttp-drop-port", "7200", "--xhttp-silent-port", "7300"}));
  }

  size_t connections() const { return countLines(server_program_.log(), "xhttp connection"); }
};

TEST_F(SplitHttpOverReality, ManyConnectionsShareAtMostThreeHttp2Connections) {
  startCore(splitConfig());
  EXPECT_EQ(peer("fetchmany 10.90.0.2 7000 20 20 1048576"), "20 of 20") << log_;
  EXPECT_EQ(peer("fetchmany 10.90.0.2 7000 20 1 262144"), "20 of 20") << log_;
  EXPECT_EQ(peer("echo 10.90.0.2 7000 50 16 3000"), "50 of 50") << log_;
  EXPECT_TRUE(peer("push 10.90.0.2 7000 16777216").starts_with("ok 16777216")) << log_;
  EXPECT_EQ(core_->counters().dialFailures, 0u) << log_;
  const std::string log = server_program_.log();
  EXPECT_EQ(connections(), 3u) << log;
  EXPECT_EQ(countLines(log, "xhttp POST /xhttp/"), 91u) << log;
}

// The limits as a test sets them: one connection, five requests each. The fifth retires a
// connection, which closes once its last stream ended.
TEST_F(SplitHttpOverReality, TheRequestLimitRetiresAConnection) {
  SplitHttpMux mux;
  mux.maxConnections = 1;
  mux.requestsMin = mux.requestsMax = 5;
  startCore(splitConfig(mux));
  EXPECT_EQ(peer("fetchmany 10.90.0.2 7000 20 1 65536"), "20 of 20") << log_;
  EXPECT_EQ(connections(), 4u) << server_program_.log();
  EXPECT_TRUE(eventually(5s, [&] { return countLines(server_program_.log(), "xhttp connection end") == 4; }))
      << server_program_.log();
}

// The server closes connections that sat idle: the next streams do not land on them but on
// new ones, and none fails.
TEST_F(SplitHttpOverReality, ConnectionsTheServerClosedWhileIdleAreNotReused) {
  server_program_.stop();
  ASSERT_TRUE(startServer({"--xhttp-idle-secs", "1"}));
  startCore(splitConfig());
  EXPECT_EQ(peer("fetchmany 10.90.0.2 7000 3 3 65536"), "3 of 3") << log_;
  ASSERT_EQ(connections(), 3u) << server_program_.log();
  ASSERT_TRUE(eventually(5s, [&] { return countLines(server_program_.log(), "closed: xhttp idle") == 3; }))
      << server_program_.log();
  EXPECT_EQ(peer("echo 10.90.0.2 7000 20 4 3000"), "20 of 20") << log_;
  EXPECT_EQ(core_->counters().dialFailures, 0u) << log_;
  EXPECT_EQ(connections(), 6u) << server_program_.log();
}

// A connection at the peer's limit of concurrent streams is passed over; when all are,
// another one opens.
TEST_F(SplitHttpOverReality, TheServersStreamLimitOpensAnotherConnection) {
  server_program_.stop();
  ASSERT_TRUE(startServer({"--xhttp-max-streams", "2"}));
  startCore(splitConfig());
  std::vector<std::unique_ptr<EchoConnection>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<EchoConnection>());
    ASSERT_TRUE(held.back()->ping(uint8_t(i))) << i << "\n" << log_;
  }
  EXPECT_EQ(connections(), 4u) << server_program_.log();
  for (auto& c : held) EXPECT_TRUE(c->ping('x'));
}

// The server resets one stream a MiB into its download: that connection fails, the streams
// beside it on the same HTTP/2 connection go on, and no connection is replaced.
TEST_F(SplitHttpOverReality, AResetStreamFailsOnlyItself) {
  startCore(splitConfig());
  EchoConnection a, b, c;
  ASSERT_TRUE(a.ping(1) && b.ping(2) && c.ping(3)) << log_;
  EXPECT_FALSE(peer("fetch 10.90.0.2 7100 16777216").starts_with("ok")) << log_;
  EXPECT_NE(server_program_.log().find("xhttp reset: port 7100"), std::string::npos) << server_program_.log();
  EXPECT_TRUE(a.ping(4) && b.ping(5) && c.ping(6)) << log_;
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 4194304").starts_with("ok 4194304")) << log_;
  EXPECT_EQ(connections(), 3u) << server_program_.log();
}

// The server drops a whole connection a MiB into one stream's download: the streams it carried
// fail, the other connections' go on, and the next stream gets a new connection.
TEST_F(SplitHttpOverReality, ADroppedConnectionFailsOnlyWhatItCarried) {
  startCore(splitConfig());
  // The first three streams open a connection each.
  EchoConnection a, b, c;
  ASSERT_TRUE(a.ping(1) && b.ping(2) && c.ping(3)) << log_;
  EXPECT_FALSE(peer("fetch 10.90.0.2 7200 16777216").starts_with("ok")) << log_;
  EXPECT_EQ(countLines(server_program_.log(), "xhttp dropped"), 1u) << server_program_.log();
  const int alive = int(a.ping(4)) + int(b.ping(5)) + int(c.ping(6));
  EXPECT_EQ(alive, 2) << log_;
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 4194304").starts_with("ok 4194304")) << log_;
  EXPECT_EQ(connections(), 4u) << server_program_.log();
}

// The health check with small limits: one connection, a PING after 0.5 s without frames, 1 s
// for its ACK (checked on the relay's beat of a second).
SplitHttpMux quickHealth() {
  SplitHttpMux mux;
  mux.maxConnections = 1;
  mux.pingIdleMs = 500;
  mux.pingTimeoutMs = 1000;
  return mux;
}

// The connection goes silent once it carries a stream to port 7300, like one a middlebox
// dropped without a reset: its PING goes unanswered, every stream it carried fails instead of
// hanging, and the next stream gets a new connection that carries every byte.
TEST_F(SplitHttpOverReality, ASilentConnectionFailsItsStreamsOnceItsPingGoesUnanswered) {
  startCore(splitConfig(quickHealth()));
  EchoConnection a;
  ASSERT_TRUE(a.ping(1)) << log_;
  EchoConnection silent(7300);
  ASSERT_TRUE(eventually(5s, [&] { return countLines(server_program_.log(), "xhttp silent") == 1; }))
      << server_program_.log();
  EXPECT_TRUE(silent.endsWithin(10s)) << log_;
  EXPECT_TRUE(a.endsWithin(10s)) << log_;
  EXPECT_NE(log_.find("SplitHTTP: сервер не ответил на PING"), std::string::npos) << log_;
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 4194304").starts_with("ok 4194304")) << log_;
  EXPECT_EQ(connections(), 2u) << server_program_.log();
  // The broken one was closed, not left open beside the new one.
  EXPECT_TRUE(eventually(5s, [&] { return countLines(server_program_.log(), "xhttp silent: client gone") == 1; }))
      << server_program_.log();
}

// A connection merely idle answers its PINGs, both while a quiet stream holds it and while the
// pool keeps it without streams (a second PING goes out only once the first was answered),
// and the same connection serves what comes next.
TEST_F(SplitHttpOverReality, AnIdleConnectionAnswersItsPingsAndStays) {
  startCore(splitConfig(quickHealth()));
  const auto pings = [&] { return countLines(server_program_.log(), "xhttp ping"); };
  {
    EchoConnection quiet;
    ASSERT_TRUE(quiet.ping(1)) << log_;
    ASSERT_TRUE(eventually(10s, [&] { return pings() >= 2; })) << server_program_.log();
    EXPECT_TRUE(quiet.ping(2)) << log_;
  }
  const size_t held = pings();
  ASSERT_TRUE(eventually(10s, [&] { return pings() >= held + 2; })) << server_program_.log();
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 4194304").starts_with("ok 4194304")) << log_;
  EXPECT_EQ(connections(), 1u) << server_program_.log();
  EXPECT_EQ(core_->counters().dialFailures, 0u) << log_;
}

// The probe dials through the same transport from its own thread while the relay's streams
// download on the one connection: whichever thread reads the other's frames wakes it, and
// every answer arrives.
TEST_F(SplitHttpOverReality, TheProbeAndTheRelayShareAConnection) {
  ASSERT_TRUE(testing::startCheckHost(host_, tmp_.path().string(), 8080));
  SplitHttpMux one;
  one.maxConnections = 1;
  startCore(splitConfig(one));
  auto relayed = std::async(std::launch::async, [&] { return peer("fetchmany 10.90.0.2 7000 20 10 8388608"); });
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    Destination d;
    d.addr = platform::parseAddress("10.90.0.2").value;
    d.port = 8080;
    auto conn = core_->dial(d, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(conn.ok()) << conn.error.text;
    const std::string get = "GET /probe HTTP/1.1\r\nHost: check.test\r\n\r\n";
    ASSERT_FALSE(conn.value->write(get.data(), get.size(), std::chrono::steady_clock::now() + 5s));
    std::string answer;
    char buf[512];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      auto n = conn.value->read(buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
      if (!n.ok() || n.value == 0) break;
      answer.append(buf, n.value);
    }
    answered += answer.starts_with("HTTP/1.0 204");
  }
  EXPECT_EQ(answered, 20) << log_;
  EXPECT_EQ(relayed.get(), "20 of 20") << log_;
  EXPECT_EQ(connections(), 1u) << server_program_.log();
}

// UDP over the alternative transport: XUDP to most ports, length-framed to 53, as a client
// without a flow sends it.
TEST_F(SplitHttpOverReality, UdpGoesAsXudpButToPort53LengthFramed) {
  ASSERT_TRUE(testing::startNameServer(host_, tmp_.path().string(), "10.90.0.2", {"probe.test=10.90.0.7"}));
  startCore(splitConfig());
  EXPECT_EQ(peer("udpecho 10.90.0.2 7001 20"), "20 of 20") << log_;
  EXPECT_EQ(peer("udpecho fd90::2 7001 5"), "5 of 5") << log_;
  const std::string answer =
      platform::testing::trimmed(platform::testing::shOut("dig +short +time=2 +tries=2 @10.90.0.2 probe.test A"));
  EXPECT_EQ(answer, "10.90.0.7") << log_;
  const std::string log = server_program_.log();
  EXPECT_NE(log.find("xhttp xudp"), std::string::npos) << log;
  EXPECT_NE(log.find("xhttp udp 10.90.0.2:53"), std::string::npos) << log;
  EXPECT_EQ(log.find("xhttp udp 10.90.0.2:7001"), std::string::npos) << log;
}

}  // namespace
}  // namespace proxy
