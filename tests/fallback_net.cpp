/*
 * Lays out four namespaces with their servers, then gives a test the texts and traffic to drive a
 * tunnel across them. setUp() links the hosts before starting servers on their addresses, and
 * stops at the first failure it detects, returning a text for that step. startPrimary() makes the
 * keys that conf() puts in its text, so it must run before conf(). fetch() goes through peer() to
 * judge the path end to end.
 */
#include "fallback_net.h"

#include <unistd.h>

#include <fstream>

namespace e2e {

using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;

FallbackNet::FallbackNet() {
  // The server resolves names through the host behind it, as its outbound does.
  std::ofstream(server.resolvConfPath()) << "nameserver 10.90.0.2\n";
}

std::string FallbackNet::setUp() {
  if (auto failed = platform::testing::linkThroughGateway(client, outside, server); !failed.empty()) return failed;
  const std::string step = "ip link add eth1 netns " + server.name() + " type veth peer name eth0 netns " + behind.name();
  if (sh(step) != 0) return step;
  if (server.run("sh -c 'ip addr add 10.90.0.1/24 dev eth1 && ip link set eth1 up && sysctl -qw net.ipv4.ip_forward=1'"))
    return "server eth1";
  if (behind.run("sh -c 'ip addr add 10.90.0.2/24 dev eth0 && ip link set eth0 up && ip route add default via 10.90.0.1'"))
    return "behind eth0";
  certs = proxy::testing::makeCerts(dir(), "fb.test");
  if (!v2ray.start(certs)) return "v2ray";
  if (!proxy::testing::startNameServer(outside, dir(), "10.50.0.1", {"fb.test=10.70.0.2"})) return "outside names";
  if (!proxy::testing::startNameServer(behind, dir(), "10.90.0.2", {"check.test=10.90.0.2", "www.behind.test=10.90.0.7"}))
    return "behind names";
  if (!proxy::testing::startPeerServers(behind, 7000)) return "peer servers";
  if (!proxy::testing::startCheckHost(behind, dir(), 8080)) return "check host";
  return "";
}

std::string FallbackNet::startPrimary(const std::string& wgBinary, bool drop) {
  clientPriv_ = trimmed(shOut("wg genkey"));
  clientPub_ = trimmed(shOut("echo " + clientPriv_ + " | wg pubkey"));
  serverPriv_ = trimmed(shOut("wg genkey"));
  serverPub_ = trimmed(shOut("echo " + serverPriv_ + " | wg pubkey"));
  // wg set reads a private key from a file. The temporary stream closes at the end of this
  // statement, so the key is written before wg looks for it.
  std::ofstream(dir() + "/server.wgkey") << serverPriv_ << "\n";
  if (server.run(wgBinary + " " + wgName + " >/dev/null 2>&1")) return "quarlo-wg";
  if (server.run("wg set " + wgName + " private-key " + dir() + "/server.wgkey listen-port 51820 peer " + clientPub_ +
                 " allowed-ips 10.8.0.2/32"))
    return "wg set";
  if (server.run("sh -c 'ip addr add 10.8.0.1/24 dev " + wgName + " && ip link set " + wgName + " up'"))
    return "wg address";
  // Dropping at input leaves handshakes unanswered, with no ICMP refusal to tell the client that
  // the port is closed.
  if (drop && server.run("nft 'add table ip qdrop; add chain ip qdrop in { type filter hook input priority 0; };"
                         " add rule ip qdrop in udp dport 51820 drop'"))
    return "drop rule";
  return "";
}

std::string FallbackNet::conf() const {
  return "[Interface]\nPrivateKey = " + clientPriv_ + "\nAddress = 10.8.0.2/32\nDNS = 10.90.0.2\nMTU = 1400\n\n"
         "[Peer]\nPublicKey = " + serverPub_ + "\nEndpoint = 10.70.0.2:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n";
}

// extra is pasted in before the closing brace, so a non-empty one must bring its own leading
// comma, as in ,"x":1.
std::string FallbackNet::record(const std::string& extra) {
  return R"({"host":"fb.test","port":8443,"pub":")" + std::string(kFbPub) +
         R"(","sid":"ab12","sni":"fb.test","id":")" + proxy::testing::kTestUser +
         R"(","alt":{"port":9443,"path":"/xhttp"})" + extra + "}";
}

std::string FallbackNet::peer(const std::string& args) const {
  return trimmed(client.out(proxy::testing::peerTool() + " " + args + " 2>&1"));
}

bool FallbackNet::fetch(size_t bytes) const {
  return peer("fetch 10.90.0.2 7000 " + std::to_string(bytes)).starts_with("ok " + std::to_string(bytes));
}

}  // namespace e2e
