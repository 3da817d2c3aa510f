#pragma once
// The network the fallback channel's end-to-end tests run on:
//
//   client (the service)      outside (gateway)             server                       host behind it
//   eth0 10.50.0.2 ────────── o0 10.50.0.1  o1 10.70.0.1 ── eth0 10.70.0.2   eth1 10.90.0.1 ── 10.90.0.2
//                             name server: fb.test          quarlo-wg :51820 (primary)
//                                                           v2ray :8443, :9443 (fallback)
//
// The host behind the server answers only through a tunnel: the peer servers on 7000/7001, a
// name server (check.test, www.behind.test) and the check host on 8080. The client's tunnel
// configuration gives it the address 10.8.0.2 and the name server 10.90.0.2.
#include <unistd.h>

#include <string>

#include "fallback_peers.h"
#include "netns.h"
#include "test_support.h"

namespace e2e {

inline constexpr const char* kClientResolv = "nameserver 10.50.0.1\noptions timeout:1 attempts:1\n";
inline constexpr const char* kFbPub = "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08";
inline constexpr const char* kServerHostRoute = "10.70.0.2 via 10.50.0.1 dev eth0 proto 81";

class FallbackNet {
 public:
  FallbackNet();
  // Builds the links and starts everything but the primary server; "" or what failed.
  std::string setUp();

  // Our WireGuard-protocol server on the server's 51820; drop makes it lose every datagram.
  std::string startPrimary(const std::string& wgBinary, bool drop);
  // The primary tunnel's configuration text for the client (its keys made by startPrimary).
  std::string conf() const;
  // A fallback record for fb.test with the alternative transport on 9443, plus extra members.
  static std::string record(const std::string& extra = "");

  std::string dir() const { return tmp_.path().string(); }
  std::string caFile() const { return dir() + "/ca.pem"; }
  // Checked traffic from the client to the host behind the server.
  bool fetch(size_t bytes) const;
  std::string peer(const std::string& args) const;

  platform::testing::Netns outside{"qbo"};
  platform::testing::Netns server{"qbs"};
  platform::testing::Netns behind{"qbb", "nameserver 10.90.0.2\n"};
  platform::testing::Netns client{"qbc", kClientResolv};
  platform::testing::TempDir tmp_{"fbnet"};
  proxy::testing::TestCerts certs;
  proxy::testing::V2rayServer v2ray{server, tmp_.path().string(), "0.0.0.0", {8443, 9443}};
  std::string wgName = "qw" + std::to_string(::getpid());

 private:
  std::string clientPriv_, clientPub_, serverPriv_, serverPub_;
};

}  // namespace e2e
