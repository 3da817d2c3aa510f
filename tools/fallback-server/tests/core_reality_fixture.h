#pragma once
// The core over REALITY against quarlo-fallback-server in the server namespace, for the tests
// of the core's REALITY, Vision and SplitHTTP paths.
#include <string>
#include <vector>

#include "core_net.h"
#include "fallback_server.h"

namespace proxy {

// The public half of the protocol notes' server key (RFC 7748's Bob).
inline constexpr uint8_t kRealityPub[32] = {0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61,
                                            0xc2, 0xec, 0xe4, 0x35, 0x37, 0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78,
                                            0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};

// REALITY to the server as "cover.test"; a short ID whose first byte is not 0x01 is one the
// server does not know.
inline Config coreConfig(uint8_t short_id_first = 0x01, const std::string& flow = "") {
  Config c = testing::coreBaseConfig(flow);
  RealitySecurity r;
  r.fingerprint = "chrome";
  r.serverName = "cover.test";
  std::copy(std::begin(kRealityPub), std::end(kRealityPub), r.publicKey.begin());
  r.shortId = {short_id_first, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  r.spiderX = "/";
  c.outbounds[0].stream.security = r;
  return c;
}

class CoreOverReality : public testing::CoreNet {
 protected:
  CoreOverReality() : CoreNet("reality") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(wire());
    ASSERT_TRUE(startServer());
  }

  // The test server with the record's short ID, refused clients relayed to the server's port 9.
  bool startServer(const std::vector<std::string>& extra = {}) {
    fallback_server::testing::ServerSettings settings;
    settings.serverName = "cover.test";
    settings.shortId = "0123456789abcdef";
    settings.cover = "10.50.0.1:9";
    settings.extra = extra;
    return server_program_.start(settings);
  }

  fallback_server::testing::FallbackServer server_program_{server_, tmp_.path().string(), "10.50.0.1", {8443}};
};

}  // namespace proxy
