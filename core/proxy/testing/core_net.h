#pragma once
// The core's tests between namespaces share one layout, whichever server runs in the middle:
//
//   client (this process)            server                          host behind it
//   eth0 10.50.0.2 ───────────────── eth0 10.50.0.1:8443   eth1 10.90.0.1 ── eth0 10.90.0.2
//   quarlo-tcp 10.8.0.2, routes 10.90.0.0/24 and fd90::/64            fd90::1 ── fd90::2
//
// The host behind runs quarlo-proxy-peer; nothing there is reachable from the client but
// through the core.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fallback_peers.h"
#include "netns.h"
#include "proxy/instance.h"
#include "test_support.h"

namespace proxy::testing {

inline constexpr const char* kCoreAdapter = "quarlo-tcp";

// The configuration the tests start from: the TUN inbound with sniffing, one VLESS outbound
// to the server with the test user and flow; the security is the test's.
inline Config coreBaseConfig(const std::string& flow = "", int port = 8443) {
  Config c;
  c.app = {LogSettings{LogType::console, Severity::warning, LogType::none}, DispatcherSettings{},
           InboundManagerSettings{}, OutboundManagerSettings{}};
  Inbound in;
  in.tag = "tun";
  in.tun = {kCoreAdapter, 1400};
  in.sniffing = {true, {"http", "tls", "quic"}, true};
  c.inbounds = {in};
  Outbound out;
  out.tag = "fb";
  out.vless = {"10.50.0.1", uint16_t(port), {{kTestUser, "none", flow}}};
  c.outbounds = {out};
  return c;
}

class CoreNet : public ::testing::Test {
 protected:
  // tag names the namespaces (tag + "s", "h", "c") and the temporary folder.
  explicit CoreNet(const std::string& tag)
      : server_(tag + "s"), host_(tag + "h"), client_(tag + "c"), entered_(client_), tmp_(tag) {}

  // The namespaces wired as above, the peers on the host (TCP on 7000, UDP on 7001).
  void wire() {
    ASSERT_TRUE(entered_.ok());
    const std::string s = server_.name(), h = host_.name();
    ASSERT_EQ(platform::testing::sh("ip link add eth0 type veth peer name eth0 netns " + s +
                                    " && ip addr add 10.50.0.2/24 dev eth0 && ip link set eth0 up"),
              0);
    ASSERT_EQ(server_.run("sh -c 'ip addr add 10.50.0.1/24 dev eth0 && ip link set eth0 up && "
                          "ip link add eth1 type veth peer name eth0 netns " + h + " && "
                          "ip addr add 10.90.0.1/24 dev eth1 && ip -6 addr add fd90::1/64 dev eth1 nodad && "
                          "ip link set eth1 up && sysctl -qw net.ipv4.ip_forward=1'"), 0);
    ASSERT_EQ(host_.run("sh -c 'ip addr add 10.90.0.2/24 dev eth0 && ip -6 addr add fd90::2/64 dev eth0 nodad && "
                        "ip link set eth0 up && ip route add default via 10.90.0.1'"), 0);
    ASSERT_TRUE(startPeerServers(host_, 7000));
  }

  void TearDown() override {
    if (core_) core_->close();
  }

  // Creates and starts the core, then gives the adapter the client's address and routes.
  void startCore(Config c) {
    auto made = Instance::create(std::move(c), {[this](const std::string& line) { log_ += line + "\n"; }});
    ASSERT_TRUE(made.ok()) << made.error.text;
    core_ = std::move(made.value);
    auto err = core_->start();
    ASSERT_FALSE(err) << err.text;
    const std::string a = kCoreAdapter;
    ASSERT_EQ(platform::testing::sh("ip addr add 10.8.0.2/32 dev " + a + " && ip route add 10.90.0.0/24 dev " + a +
                                    " && ip -6 addr add fd08::2/128 dev " + a + " nodad && ip -6 route add fd90::/64 dev " + a),
              0);
  }

  std::string peer(const std::string& args) const {
    return platform::testing::trimmed(platform::testing::shOut(peerTool() + " " + args + " 2>&1"));
  }

  platform::testing::Netns server_, host_, client_;
  platform::testing::Entered entered_;
  platform::testing::TempDir tmp_;
  std::unique_ptr<Instance> core_;
  std::string log_;
};

}  // namespace proxy::testing
