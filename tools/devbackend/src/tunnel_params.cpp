/*
 * Turns a JSON description of a test peer into TunnelParams and writes the configuration text a
 * device receives. The parameters come from fromJson, which checks them, or from defaults, which
 * makes them up; configurationText then joins them with one device's key, address, options and
 * endpoint. poolAddress computes a device address from the pool and an index. Nothing here keeps
 * state between calls.
 */
#include "tunnel_params.h"

#include <arpa/inet.h>

#include "crypto.h"

namespace devbackend {
namespace {

// A single string counts as a list of one, and array entries that are not strings are skipped. Any
// other type gives an empty list, which for "dns" replaces the default and leaves the DNS line
// out.
std::vector<std::string> stringList(const Json& j) {
  std::vector<std::string> out;
  if (j.is_string()) {
    out.push_back(j.get<std::string>());
  } else if (j.is_array()) {
    for (const auto& e : j)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Strings lose their JSON quotes, so 4 and "4" are written alike.
std::string text(const Json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

}  // namespace

quarlo::Result<TunnelParams> TunnelParams::fromJson(const Json& j) {
  if (!j.is_object()) return quarlo::Error("peer parameters must be a JSON object");
  // Only what the file says: a made-up key or obfuscation would point devices at nothing.
  TunnelParams p;
  // A member of the wrong type throws, and the catch discards the half-filled result. Absent keys
  // keep the defaults of the struct.
  try {
    if (j.contains("public_key")) p.peerPublicKey = j.at("public_key").get<std::string>();
    if (j.contains("preshared_key")) p.presharedKey = j.at("preshared_key").get<std::string>();
    if (j.contains("endpoint")) p.endpoint = j.at("endpoint").get<std::string>();
    if (j.contains("client_private_key")) p.clientPrivateKey = j.at("client_private_key").get<std::string>();
    if (j.contains("client_address")) p.clientAddress = j.at("client_address").get<std::string>();
    if (j.contains("address_pool")) p.addressPool = j.at("address_pool").get<std::string>();
    if (j.contains("dns")) p.dns = stringList(j.at("dns"));
    if (j.contains("dns_ads")) p.dnsAds = stringList(j.at("dns_ads"));
    if (j.contains("dns_kids")) p.dnsKids = stringList(j.at("dns_kids"));
    if (j.contains("allowed_ips")) p.allowedIps = j.at("allowed_ips").get<std::string>();
    if (j.contains("allowed_ips_lan")) p.allowedIpsLan = j.at("allowed_ips_lan").get<std::string>();
    if (j.contains("mtu")) p.mtu = j.at("mtu").get<int>();
    if (j.contains("obfuscation")) p.obfuscation = j.at("obfuscation");
    for (const char* key : {"ports", "servers"}) {
      // Checked before the assignments below, which would accept any JSON type.
      if (j.contains(key) && !j.at(key).is_array()) return quarlo::Error(std::string(key) + " must be a list");
    }
    if (j.contains("ports")) p.ports = j.at("ports");
    if (j.contains("servers")) p.servers = j.at("servers");
    if (j.contains("fb")) p.fb = j.at("fb");
    if (j.contains("turn")) p.turn = j.at("turn");
    if (j.contains("hint")) p.hint = j.at("hint");
    if (j.contains("probe")) p.probe = j.at("probe");
  } catch (const std::exception& e) {
    return quarlo::Error(std::string("bad peer parameters: ") + e.what());
  }
  // configurationText writes each key as the name of a setting, so only an object makes sense.
  if (!p.obfuscation.is_object()) return quarlo::Error("obfuscation must be an object");
  // The public key is derived only as a check: an empty result means the private key could not be
  // used.
  if (!p.clientPrivateKey.empty() && x25519Public(p.clientPrivateKey).empty()) {
    return quarlo::Error("client_private_key is not a base64 X25519 key");
  }
  if (p.peerPublicKey.empty()) return quarlo::Error("public_key of the peer is missing");
  return p;
}

TunnelParams TunnelParams::defaults() {
  TunnelParams p;
  auto key = newX25519();
  // Only the public half is kept, so no peer can answer for this key. If generation fails, the key
  // stays empty.
  p.peerPublicKey = key.ok() ? key.value.publicKey : std::string();
  // ordered_json preserves this order, and the configuration lines follow it.
  p.obfuscation = Json{{"Jc", 4}, {"Jmin", 40}, {"Jmax", 70}, {"S1", 0}, {"S2", 0},
                       {"H1", 1}, {"H2", 2},    {"H3", 3},    {"H4", 4}};
  p.servers = Json::array({Json{{"n", 1}, {"ms", 42}}, Json{{"n", 2}, {"ms", 87}}});
  return p;
}

std::string configurationText(const TunnelParams& p, const std::string& privateKey,
                              const std::string& address, const DeviceOptions& opts,
                              const std::string& endpoint) {
  std::vector<std::string> dns = p.dns;
  // A profile without servers of its own falls back to the plain list, as does an unknown option.
  if (opts.dns == "ads" && !p.dnsAds.empty()) dns = p.dnsAds;
  if (opts.dns == "kids" && !p.dnsKids.empty()) dns = p.dnsKids;
  std::string t = "[Interface]\n";
  t += "PrivateKey = " + privateKey + "\n";
  t += "Address = " + address + "\n";
  if (!dns.empty()) t += "DNS = " + join(dns, ", ") + "\n";
  t += "MTU = " + std::to_string(p.mtu) + "\n";
  // Must stay ahead of [Peer]: these settings belong to the [Interface] section.
  for (const auto& [k, v] : p.obfuscation.items()) t += k + " = " + text(v) + "\n";
  t += "\n[Peer]\n";
  t += "PublicKey = " + p.peerPublicKey + "\n";
  // Left out when empty, since an empty value is not a valid key.
  if (!p.presharedKey.empty()) t += "PresharedKey = " + p.presharedKey + "\n";
  t += "Endpoint = " + endpoint + "\n";
  // Allowing the home network changes the routes only when the peer defines a separate list for
  // it.
  t += "AllowedIPs = " + (opts.lan && !p.allowedIpsLan.empty() ? p.allowedIpsLan : p.allowedIps) + "\n";
  t += "PersistentKeepalive = 25\n";
  return t;
}

std::string poolAddress(const std::string& pool, int n) {
  const auto slash = pool.find('/');
  in_addr base{};
  if (inet_pton(AF_INET, pool.substr(0, slash).c_str(), &base) != 1) return "10.66.0." + std::to_string(n + 2) + "/32";
  const uint32_t host = ntohl(base.s_addr) + static_cast<uint32_t>(n) + 2;
  in_addr out{htonl(host)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &out, buf, sizeof buf);
  return std::string(buf) + "/32";
}

}  // namespace devbackend
