// The product service (no test mode) brings the fallback channel up against our test server:
// REALITY with the Vision flow, as the fallback record configures it. Everything the client
// does goes through it; a server that does not know the client sends it to its cover site.
// The network is the one of fallback_net.h, with our server in v2ray's place on 8443.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fallback_net.h"
#include "fallback_server.h"
#include "ipc/ipc.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::readFile;

class FallbackRealityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUARLO_PIPE", (net_.dir() + "/q.sock").c_str(), 1);
    ASSERT_EQ(net_.setUp(), "");
    net_.v2ray.stop();
    ASSERT_EQ(net_.startPrimary(QUARLO_WG_BINARY, false), "");
    std::filesystem::create_directories(net_.dir() + "/state");
  }

  void TearDown() override {
    stopService();
    ::unsetenv("QUARLO_PIPE");
  }

  void startService() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("STATE_DIRECTORY", (net_.dir() + "/state").c_str(), 1);
      std::string log = net_.dir() + "/service.log";
      ::freopen(log.c_str(), "a", stderr);
      ::execlp("ip", "ip", "netns", "exec", net_.client.name().c_str(), QUARLO_SERVICE_BINARY, "run",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    service_ = pid;
    ASSERT_TRUE(eventually(5s, [&] { return call("status").ok(); })) << readFile(net_.dir() + "/service.log");
  }

  void stopService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    int status;
    ::waitpid(service_, &status, 0);
    service_ = 0;
  }

  quarlo::Result<ipc::Resp> call(const std::string& cmd, const std::string& conf = "", const std::string& fb = "") {
    ipc::Req r;
    r.cmd = cmd;
    r.conf = conf;
    r.fb = fb;
    return ipc::Call(r, 20s);
  }

  void upOnTheChannel() {
    auto up = call("up", net_.conf(), e2e::FallbackNet::record(R"(,"hint":"fb")"));
    ASSERT_TRUE(up.ok()) << up.error.text;
    ASSERT_EQ(up.value.error, "") << readFile(net_.dir() + "/service.log");
    ASSERT_TRUE(call("status").value.stats.starts_with("mode=fb\n")) << call("status").value.stats;
  }

  e2e::FallbackNet net_;
  fallback_server::testing::FallbackServer server_{net_.server, net_.dir(), "0.0.0.0", {8443, 9443}};
  pid_t service_ = 0;
};

TEST_F(FallbackRealityE2E, EverythingGoesThroughRealityAndVision) {
  // The product's probe asks for its check host by name; the server finds it behind itself,
  // where a check host answers on port 80.
  ASSERT_TRUE(proxy::testing::startCheckHost(net_.behind, net_.dir(), 80));
  fallback_server::testing::ServerSettings settings;
  settings.extra = {"--resolve", std::string(QUARLO_CHECK_HOST) + "=10.90.0.2"};
  ASSERT_TRUE(server_.start(settings));
  startService();
  upOnTheChannel();
  EXPECT_TRUE(net_.fetch(100 << 20)) << "100 MB, every byte checked";
  EXPECT_TRUE(net_.client.out("getent hosts www.behind.test").starts_with("10.90.0.7 ")) << "a lookup over XUDP";
  // The probe reached the check host through the channel.
  ASSERT_TRUE(eventually(15s, [&] {
    return call("status").value.stats.find("\nlast_handshake_time_sec=") != std::string::npos;
  })) << call("status").value.stats << readFile(net_.dir() + "/service.log");
  EXPECT_NE(readFile(net_.dir() + "/check.log").find("GET /generate_204 HTTP/1.1"), std::string::npos);
  const std::string log = server_.log();
  EXPECT_NE(log.find("authenticated"), std::string::npos) << log;
  EXPECT_NE(log.find("xudp vision"), std::string::npos) << log;
  EXPECT_EQ(log.find("cover"), std::string::npos) << log;
  ASSERT_EQ(call("down").value.error, "");
}

// The alternative transport the record names: SplitHTTP to 9443, "/xhttp", no flow.
TEST_F(FallbackRealityE2E, TheAlternativeTransportCarriesTrafficAsHttp2) {
  ASSERT_TRUE(proxy::testing::startCheckHost(net_.behind, net_.dir(), 80));
  fallback_server::testing::ServerSettings settings;
  settings.extra = {"--resolve", std::string(QUARLO_CHECK_HOST) + "=10.90.0.2"};
  ASSERT_TRUE(server_.start(settings));
  startService();
  auto up = call("up", net_.conf(), e2e::FallbackNet::record(R"(,"hint":"fb","use_alt":true)"));
  ASSERT_TRUE(up.ok()) << up.error.text;
  ASSERT_EQ(up.value.error, "") << readFile(net_.dir() + "/service.log");
  ASSERT_TRUE(call("status").value.stats.starts_with("mode=fb2\n")) << call("status").value.stats;
  EXPECT_TRUE(net_.fetch(32 << 20)) << "32 MB, every byte checked";
  ASSERT_TRUE(eventually(15s, [&] {
    return call("status").value.stats.find("\nlast_handshake_time_sec=") != std::string::npos;
  })) << call("status").value.stats;
  const std::string log = server_.log();
  EXPECT_NE(log.find("xhttp POST /xhttp/"), std::string::npos) << log;
  EXPECT_EQ(log.find("cover"), std::string::npos) << log;
  ASSERT_EQ(call("down").value.error, "");
}

TEST_F(FallbackRealityE2E, AServerThatDoesNotKnowTheClientSendsItToTheCover) {
  fallback_server::testing::ServerSettings other;
  other.shortId = "cd34";  // not the record's "ab12"
  ASSERT_TRUE(server_.start(other));
  startService();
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
