#pragma once
// Peers for the tests of the proxy core and the fallback channel: Debian's v2ray as the VLESS
// server we did not write, the certificates it serves (made with the openssl tool), and the
// hosts behind it.
#include <string>
#include <vector>

#include "netns.h"

namespace proxy::testing {

// A test authority and a server certificate for name (DNS name or IP address) signed by it.
struct TestCerts {
  std::string caPem;
  std::string certFile, keyFile;
};
TestCerts makeCerts(const std::string& dir, const std::string& name);

inline constexpr const char* kTestUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// v2ray in ns with one VLESS inbound over TLS per port on listen, and a freedom outbound.
class V2rayServer {
 public:
  V2rayServer(const platform::testing::Netns& ns, std::string dir, std::string listen, std::vector<int> ports);
  ~V2rayServer();
  V2rayServer(const V2rayServer&) = delete;
  V2rayServer& operator=(const V2rayServer&) = delete;

  // Starts it serving certs and waits until every port accepts; false (with the log on
  // stderr) otherwise. Again after stop() with the same certificates.
  bool start(const TestCerts& certs);
  bool start() { return start(certs_); }
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  const platform::testing::Netns& ns_;
  std::string dir_, listen_;
  std::vector<int> ports_;
  TestCerts certs_;
  int pid_ = 0;
};

// The services below are started in ns and end with the namespace.

// quarlo-proxy-peer servers: TCP on port, UDP echo on port + 1.
bool startPeerServers(const platform::testing::Netns& ns, int port);

// A name server on addr (an address of ns) that knows only names, each "name=address".
bool startNameServer(const platform::testing::Netns& ns, const std::string& dir, const std::string& addr,
                     const std::vector<std::string>& names);

// An HTTP host on port that answers every GET with status and appends each request line to
// dir/check.log.
bool startCheckHost(const platform::testing::Netns& ns, const std::string& dir, int port, int status = 204);

// The peer tool's path, built beside the tests.
std::string peerTool();

}  // namespace proxy::testing
