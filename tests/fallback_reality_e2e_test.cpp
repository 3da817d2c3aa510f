// The product service (no test mode) brings the fallback channel up against our test server:
// REALITY with the Vision flow, as the fallback record configures it. Everything the client
// does goes through it; a server that does not know the client sends it to its cover site.
// The network is the one of fallback_net.h, with our server in v2ray's place on 8443.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fallback_server.h"
#include "fallback_service.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::readFile;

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

}  // namespace
