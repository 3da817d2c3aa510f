// The product service (no test mode) brings the fallback channel up against our test server:
// REALITY with the Vision flow, as the fallback record configures it. Everything the client
// does goes through it; a server that does not know the client sends it to its cover site.
// The network is the one of fallback_net.h, with our server in v2ray's place on 8443.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "fallback_server.h"
#include "fallback_service.h"
#include "tls_server.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::readFile;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class FallbackRealityE2E : public e2e::FallbackServiceTest {
 protected:
  void SetUp() override {
    FallbackServiceTest::SetUp();
    net_.v2ray.stop();
  }

  // Our server with the check host behind it: the product's probe asks for its check host by
  // name, and the server finds it there, answering on port 80.
  void startServerAndCheckHost() {
    ASSERT_TRUE(proxy::testing::startCheckHost(net_.behind, net_.dir(), 80));
    fallback_server::testing::ServerSettings settings;
    settings.extra = {"--resolve", std::string(QUARLO_CHECK_HOST) + "=10.90.0.2"};
    ASSERT_TRUE(server_.start(settings));
  }

  // A real site's TLS in front of `backend`, made inside the server's namespace: its socket and
  // its thread come from a thread that entered that namespace, so they stay there.
  std::unique_ptr<tlstest::TlsFront> frontInServer(const tlstest::Certs& certs, uint16_t backend) {
    std::unique_ptr<tlstest::TlsFront> front;
    std::thread([&] {
      const int ns = ::open(("/var/run/netns/" + net_.server.name()).c_str(), O_RDONLY | O_CLOEXEC);
      try {
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) front = std::make_unique<tlstest::TlsFront>(certs, backend);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      if (ns >= 0) ::close(ns);
    }).join();
    return front;
  }

  fallback_server::testing::FallbackServer server_{net_.server, net_.dir(), "0.0.0.0", {8443, 9443}};
};

TEST_F(FallbackRealityE2E, EverythingGoesThroughRealityAndVision) {
  startServerAndCheckHost();
  startService(QUARLO_SERVICE_BINARY);
  upOnTheChannel();
  EXPECT_TRUE(net_.fetch(100 << 20)) << "100 MB, every byte checked";
  EXPECT_TRUE(net_.client.out("getent hosts www.behind.test").starts_with("10.90.0.7 ")) << "a lookup over XUDP";
  // The probe reached the check host through the channel.
  ASSERT_TRUE(probeAnswered(15s)) << call("status").value.stats << readFile(net_.dir() + "/service.log");
  EXPECT_NE(readFile(net_.dir() + "/check.log").find("GET /generate_204 HTTP/1.1"), std::string::npos);
  const std::string log = server_.log();
  EXPECT_NE(log.find("authenticated"), std::string::npos) << log;
  EXPECT_NE(log.find("xudp vision"), std::string::npos) << log;
  EXPECT_EQ(log.find("cover"), std::string::npos) << log;
  ASSERT_EQ(call("down").value.error, "");
}

// The alternative transport the record names: SplitHTTP to 9443, "/xhttp", no flow.
TEST_F(FallbackRealityE2E, TheAlternativeTransportCarriesTrafficAsHttp2) {
  startServerAndCheckHost();
  startService(QUARLO_SERVICE_BINARY);
  upOnTheChannel(R"(,"use_alt":true)", "fb2");
  EXPECT_TRUE(net_.fetch(32 << 20)) << "32 MB, every byte checked";
  ASSERT_TRUE(probeAnswered(15s)) << call("status").value.stats;
  const std::string log = server_.log();
  EXPECT_NE(log.find("xhttp POST /xhttp/"), std::string::npos) << log;
  EXPECT_EQ(log.find("cover"), std::string::npos) << log;
  ASSERT_EQ(call("down").value.error, "");
}

TEST_F(FallbackRealityE2E, AServerThatDoesNotKnowTheClientSendsItToTheCover) {
  fallback_server::testing::ServerSettings other;
  other.shortId = "cd34";  // not the record's "ab12"
  ASSERT_TRUE(server_.start(other));
  startService(QUARLO_SERVICE_BINARY);
  upOnTheChannel();  // bringing the channel up never contacts the server
  EXPECT_FALSE(net_.fetch(1 << 16));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(call("status").value.stats.find("\nlast_handshake_time_sec="), std::string::npos) << call("status").value.stats;
  const std::string log = server_.log();
  EXPECT_NE(log.find("cover"), std::string::npos) << log;
  EXPECT_EQ(log.find("authenticated"), std::string::npos) << log;
  ASSERT_EQ(call("down").value.error, "");
}

// The server relays a client it does not know to its cover, here a real site (nghttpd behind a
// TLS front for "fb.test" in the server's namespace). With the site's chain trusted the client
// runs the spider there and never sends its VLESS header; with a chain from another CA it
// aborts in the handshake and the site gets no request at all. Either way nothing is carried.
TEST_F(FallbackRealityE2E, ARealCoverSiteGetsTheSpiderAndAnUntrustedOneNothing) {
  const auto trusted = tlstest::makeCerts(net_.dir() + "/cover", "ec", "fb.test");
  const auto stranger = tlstest::makeCerts(net_.dir() + "/stranger", "ec", "fb.test");
  const std::string docs = net_.dir() + "/htdocs", site_log = net_.dir() + "/nghttpd.log";
  std::filesystem::create_directories(docs);
  std::ofstream(docs + "/index.html") << "<html>cover</html>";
  platform::testing::NsProcess site;
  site.start(net_.server, {"sh", "-c", "exec nghttpd -v --no-tls -a 127.0.0.1 -d " + docs + " 8081 1>&2"}, {}, site_log);
  ASSERT_TRUE(platform::testing::eventually(5s, [&] {
    return net_.server.run("bash -c 'exec 3<>/dev/tcp/127.0.0.1/8081' 2>/dev/null") == 0;
  }));
  startService(QUARLO_SERVICE_BINARY, {{"SSL_CERT_FILE", trusted.dir + "/ca.pem"}});
  // The test user's ID as it would open a VLESS header.
  const std::string user = "\x27\x84\x87\x39\x7e\x62\x41\x38\x9f\xd3\x09\x8a\x63\x96\x4b\x6b";

  for (const bool is_trusted : {true, false}) {
    SCOPED_TRACE(is_trusted ? "trusted cover" : "untrusted cover");
    const size_t visits = count(readFile(site_log), ":path: /");
    const auto front = frontInServer(is_trusted ? trusted : stranger, 8081);
    ASSERT_TRUE(front);
    fallback_server::testing::ServerSettings other;
    other.shortId = "cd34";  // not the record's "ab12"
    other.cover = "127.0.0.1:" + std::to_string(front->port());
    ASSERT_TRUE(server_.start(other));
    upOnTheChannel();
    EXPECT_FALSE(net_.fetch(1 << 16));
    EXPECT_GE(front->accepted(), 1) << "the server relayed to the site";
    if (is_trusted) {
      EXPECT_TRUE(platform::testing::eventually(10s, [&] { return count(readFile(site_log), ":path: /") > visits; }))
          << readFile(site_log) << server_.log();
      EXPECT_TRUE(front->received().starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) << "the spider speaks HTTP/2";
      EXPECT_EQ(front->received().find(user), std::string::npos) << "a VLESS header reached the site";
    } else {
      EXPECT_EQ(front->received().size(), 0u) << "nothing after an untrusted handshake";
      EXPECT_EQ(count(readFile(site_log), ":path: /"), visits) << readFile(site_log);
    }
    EXPECT_NE(server_.log().find("cover"), std::string::npos) << server_.log();
    EXPECT_EQ(server_.log().find("authenticated"), std::string::npos) << server_.log();
    EXPECT_EQ(call("status").value.stats.find("\nlast_handshake_time_sec="), std::string::npos)
        << call("status").value.stats;
    ASSERT_EQ(call("down").value.error, "");
    server_.stop();
  }
}

}  // namespace
