#pragma once
// What the end-to-end tests of the real service share: the keys of a tunnel's two ends, the
// service started in the client's namespace with its state and log in the test's folder, a
// request on its control channel, and the peer's firewall for a port rotation.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ipc/ipc.h"
#include "netns.h"
#include "test_support.h"

namespace e2e {

// The peer's firewall for a port rotation from 51822: 51821 reaches the server's one socket on
// 51820, 51822 is dropped.
inline constexpr const char* kRotationFirewall =
    "nft 'add table ip qnat; add chain ip qnat pre { type nat hook prerouting priority dstnat; };"
    " add rule ip qnat pre udp dport 51821 redirect to :51820; "
    "add table ip qdrop; add chain ip qdrop in { type filter hook input priority 0; };"
    " add rule ip qdrop in udp dport 51822 drop'";

struct TunnelKeys {
  std::string clientPriv, clientPub, serverPriv, serverPub;

  // New keys for both ends; the server's private key also in DIR/server.key, for "wg set".
  static TunnelKeys make(const std::filesystem::path& dir) {
    const auto client = platform::testing::wgKeyPair(), server = platform::testing::wgKeyPair();
    TunnelKeys k{client.priv, client.pub, server.priv, server.pub};
    std::ofstream(dir / "server.key") << k.serverPriv << "\n";
    return k;
  }
};

// The service's control channel at DIR/q.sock (for ask()) and its state folder DIR/state.
inline void prepareService(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "state");
  ::setenv("QUARLO_PIPE", (dir / "q.sock").c_str(), 1);
}

// One request on the control channel.
inline quarlo::Result<ipc::Resp> ask(const std::string& cmd, const std::string& conf = "", const std::string& ports = "",
                                     const std::string& fb = "") {
  ipc::Req r;
  r.cmd = cmd;
  r.conf = conf;
  r.ports = ports;
  r.fb = fb;
  return ipc::Call(r, std::chrono::seconds(20));
}

// Starts BINARY as the service in NS and waits until it answers; its log is DIR/service.log.
inline void startService(platform::testing::NsProcess& service, const platform::testing::Netns& ns,
                         const std::filesystem::path& dir, const char* binary) {
  service.start(ns, {binary, "run"}, {{"STATE_DIRECTORY", (dir / "state").string()}}, (dir / "service.log").string());
  ASSERT_TRUE(platform::testing::eventually(std::chrono::seconds(5), [] { return ask("status").ok(); }))
      << platform::testing::readFile(dir / "service.log");
}

}  // namespace e2e
