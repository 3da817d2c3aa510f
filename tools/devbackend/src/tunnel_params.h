#pragma once
// What "/vb/api/app" hands a device: the configuration text that points at a test peer, the
// spare ports and the fallback record. Read from a JSON file (--peer) or set through /dev/peer.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <quarlo/error.h>

namespace devbackend {

using Json = nlohmann::ordered_json;

struct DeviceOptions {
  std::string dns = "std";  // "std", "ads" or "kids"
  bool lan = false;
  std::vector<std::string> direct;
};

struct TunnelParams {
  std::string peerPublicKey;
  std::string presharedKey;
  std::string endpoint = "127.0.0.1:51820";
  std::string clientPrivateKey;  // when set every device gets it; else each gets its own
  std::string clientAddress;     // when set every device gets it; else one from the pool
  std::string addressPool = "10.66.0.0/24";
  std::vector<std::string> dns = {"10.66.0.1"};
  std::vector<std::string> dnsAds;
  std::vector<std::string> dnsKids;
  std::string allowedIps = "0.0.0.0/0, ::/0";
  std::string allowedIpsLan;  // used when the device allows its home network
  int mtu = 1280;
  Json obfuscation = Json::object();  // Jc, Jmin, Jmax, S1, S2, H1..H4 as written
  Json ports = Json::array();
  Json fb = nullptr;
  Json turn = nullptr;
  Json hint = nullptr;
  Json probe = nullptr;
  Json servers = Json::array();  // {"n", "ms", optional "endpoint"}

  // Keys that are absent get the plain defaults above: no obfuscation, no servers to pick.
  static quarlo::Result<TunnelParams> fromJson(const Json& j);
  // For runs without a peer: a made-up peer key, WireGuard-compatible obfuscation values, two
  // servers to choose from.
  static TunnelParams defaults();
};

// The [Interface]/[Peer] text of one device.
std::string configurationText(const TunnelParams& p, const std::string& privateKey,
                              const std::string& address, const DeviceOptions& opts,
                              const std::string& endpoint);

// The n-th host address of an IPv4 pool ("10.66.0.0/24", n = 0 gives .2), as a /32.
std::string poolAddress(const std::string& pool, int n);

}  // namespace devbackend
