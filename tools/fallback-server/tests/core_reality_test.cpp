// The proxy core over REALITY against our test server (quarlo-fallback-server on the server's
// 10.50.0.1:8443), between namespaces in the layout of core_net.h.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core_reality_fixture.h"
#include "tls13/client.h"
#include "tls_server.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::Netns;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;

// Moves 32 MiB each way over IPv4, 4 MiB over IPv6, then TCP and UDP echoes, all without a flow.
// The byte counts in the replies show that nothing was cut short, and the server's log shows which
// way REALITY decided.
TEST_F(CoreOverReality, TcpAndUdpCarryEveryByteBothWays) {
  startCore(coreConfig());
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 33554432").starts_with("ok 33554432")) << log_;
  EXPECT_TRUE(peer("push 10.90.0.2 7000 33554432").starts_with("ok 33554432")) << log_;
  EXPECT_TRUE(peer("fetch fd90::2 7000 4194304").starts_with("ok 4194304")) << log_;
  EXPECT_EQ(peer("echo 10.90.0.2 7000 100 16 3000"), "100 of 100") << log_;
  EXPECT_EQ(peer("udpecho 10.90.0.2 7001 20"), "20 of 20") << log_;
  EXPECT_EQ(core_->counters().dialFailures, 0u);
  const std::string server_log = server_program_.log();
  EXPECT_NE(server_log.find("authenticated"), std::string::npos);
  // A single connection relayed to the cover would leave this word in the log, so its absence
  // covers all the transfers above.
  EXPECT_EQ(server_log.find("cover"), std::string::npos);
}

TEST_F(CoreOverReality, AWrongShortIdIsSentToTheCoverAndCarriesNothing) {
  // The short ID becomes 0223456789abcdef, while the server was started with 0123456789abcdef;
  // everything else in the configuration still matches.
  startCore(coreConfig(0x02));
  EXPECT_FALSE(peer("fetch 10.90.0.2 7000 65536").starts_with("ok")) << log_;
  // Polled, since the counter may move only after the peer has already given up.
  EXPECT_TRUE(eventually(5s, [&] { return core_->counters().dialFailures >= 1; })) << log_;
  const std::string server_log = server_program_.log();
  EXPECT_NE(server_log.find("cover"), std::string::npos);
  EXPECT_EQ(server_log.find("authenticated"), std::string::npos);
}

// The same transfers as without a flow, now with the Vision flow set in the outbound.
TEST_F(CoreOverReality, VisionCarriesTcpAndUdpAsXudp) {
  startCore(coreConfig(0x01, "xtls-rprx-vision"));
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 33554432").starts_with("ok 33554432")) << log_;
  EXPECT_TRUE(peer("push 10.90.0.2 7000 33554432").starts_with("ok 33554432")) << log_;
  EXPECT_TRUE(peer("fetch fd90::2 7000 4194304").starts_with("ok 4194304")) << log_;
  EXPECT_EQ(peer("echo 10.90.0.2 7000 100 16 3000"), "100 of 100") << log_;
  EXPECT_EQ(peer("udpecho 10.90.0.2 7001 20"), "20 of 20") << log_;
  EXPECT_EQ(core_->counters().dialFailures, 0u) << log_;
  const std::string server_log = server_program_.log();
  // Successful echoes alone would not tell how the datagrams travelled; this line in the server's
  // log does.
  EXPECT_NE(server_log.find("xudp vision"), std::string::npos) << server_log;
}

// An inner TLS 1.3 session through the core: both directions leave the outer session for the
// raw socket after the first application records, and the page arrives whole.
TEST_F(CoreOverReality, VisionHandsAnInnerTlsSessionToTheRawSocket) {
  // The inner session has a certificate authority of its own, passed to the client below as its
  // only roots, so the handshake opens only if the inner server's certificate arrives intact
  // through the core.
  const auto certs = tlstest::makeCerts((tmp_.path() / "inner").string(), "ec", "inner.test");
  sh("ip netns exec " + host_.name() + " openssl s_server -tls1_3 -www -accept 10.90.0.2:8444 -cert " + certs.cert +
     " -key " + certs.key + " -ciphersuites TLS_AES_128_GCM_SHA256 >/dev/null 2>&1 &");
  // s_server runs in the background and the shell returns at once, so wait until its port shows
  // among the listening sockets; grep's exit status 0 means found.
  ASSERT_TRUE(eventually(5s, [&] { return host_.run("sh -c 'ss -Htln | grep -q :8444'") == 0; }));
  startCore(coreConfig(0x01, "xtls-rprx-vision"));

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8444);
  inet_pton(AF_INET, "10.90.0.2", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  tls13::ClientOptions o;
  o.hello.server_name = "inner.test";
  o.roots_pem = certs.ca_pem;
  o.verify_host = "inner.test";
  tls13::Client inner(o);
  ASSERT_TRUE(inner.start());
  ASSERT_TRUE(tlstest::pump(inner, fd, [&] { return inner.state() == tls13::Client::State::open; }, 10000))
      << inner.error() << log_;
  // The request in a write of its own, as a browser sends it after its Finished.
  ASSERT_TRUE(tlstest::pump(inner, fd, [&] { return !inner.hasOutput(); }));
  ASSERT_TRUE(inner.write(crypto::view("GET / HTTP/1.0\r\n\r\n")));
  std::string page;
  // Data is collected on every pass, and the loop ends only when the inner server closes its side,
  // which s_server does after answering one -www request. Stopping at the first bytes could leave
  // the page without its end.
  ASSERT_TRUE(tlstest::pump(inner, fd, [&] {
    const auto d = inner.takeData();
    page.append(d.begin(), d.end());
    return inner.state() == tls13::Client::State::peerClosed;
  }, 10000)) << inner.error() << log_;
  inner.close();  // our last write goes on the raw socket
  // The condition is never true, so this pumps until its limit of 200 runs out, giving the closing
  // record time to leave before the socket is closed. Its result says nothing and is not checked.
  tlstest::pump(inner, fd, [] { return false; }, 200);
  ::close(fd);
  EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);
  EXPECT_NE(page.find("</HTML>"), std::string::npos);
  // Each direction switches on its own, so both lines are required; a page that arrived whole
  // could also have stayed inside the outer session.
  EXPECT_TRUE(eventually(5s, [&] {
    const std::string l = server_program_.log();
    return l.find("vision: uplink direct") != std::string::npos && l.find("vision: downlink direct") != std::string::npos;
  })) << server_program_.log() << log_;
}

// The alternative transport: SplitHTTP's stream-one, one HTTP/2 POST per connection on a
// REALITY session of its own, no flow.
TEST_F(CoreOverReality, SplitHttpCarriesTcpAsHttp2Requests) {
  Config c = coreConfig(0x01);
  // The path is given here without slashes, yet the request logged by the server must read
  // /xhttp/, so the core has to add them.
  c.outbounds[0].stream.transport = SplitHttpTransport{"xhttp", "auto", {}};
  startCore(std::move(c));
  // A 64 KiB fetch goes first, so a broken request setup shows up apart from trouble that needs a
  // long transfer, such as flow control.
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 65536").starts_with("ok 65536")) << log_;
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 33554432").starts_with("ok 33554432")) << log_ << server_program_.log();
  EXPECT_TRUE(peer("push 10.90.0.2 7000 33554432").starts_with("ok 33554432")) << log_;
  EXPECT_EQ(peer("echo 10.90.0.2 7000 50 16 3000"), "50 of 50") << log_;
  EXPECT_EQ(core_->counters().dialFailures, 0u) << log_;
  const std::string log = server_program_.log();
  EXPECT_NE(log.find("xhttp POST /xhttp/"), std::string::npos) << log;
  // The padding rides in the Referer: 100 to 999 X after the path.
  const auto at = log.find("xhttp referer https://cover.test/xhttp/?x_padding=");
  ASSERT_NE(at, std::string::npos) << log;
  // The search starts at the matched text, whose first '=' is the one ending "x_padding=", so
  // start is the first padding character.
  const size_t start = log.find('=', at) + 1;
  // Counts the run of X: with start at 80 and the first other character at 230, xs is 150. If
  // nothing followed the run, npos minus start would be huge and fail the upper bound.
  const size_t xs = log.find_first_not_of('X', start) - start;
  EXPECT_GE(xs, 100u);
  EXPECT_LE(xs, 999u);
}

}  // namespace
}  // namespace proxy
