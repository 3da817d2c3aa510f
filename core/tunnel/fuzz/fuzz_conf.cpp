// Any configuration text through parseConf, resolve (host names answered by a stand-in for
// the resolver) and uapi. What matters is what reaches the device: the settings text never
// gains a line the configuration did not ask for, every line is one of the known keys in the
// known order, no device key (fwmark, listen_port, private_key, the obfuscation keys) can be
// set twice or smuggled through a value, and the device's own parser, given the text as the
// tunnel hands it over, sees exactly the tunnel's fwmark and the one configured peer.
#include <cstdlib>
#include <string>
#include <vector>

#include "tunnel/conf.h"
#ifdef QUARLO_FUZZ_WITH_DEVICE
#include "uapi.h"
#endif

namespace {

using namespace tunnel;

constexpr uint32_t kMark = 0x51a7;  // what the tunnel prepends

void check(bool ok) {
  if (!ok) std::abort();
}

IpAddress address(const char* text) { return platform::parseAddress(text).value; }

// Answers without the network, the answer chosen by the name, so every path is reachable:
// no address, IPv6 first with a mapped IPv4 behind it, or IPv6 only.
struct FakeResolver {
  bool called = false;
  bool offeredV4 = false;
  quarlo::Result<std::vector<IpAddress>> operator()(const std::string& host) {
    called = true;
    switch (host.size() % 3) {
      case 0:
        return quarlo::Error("lookup " + host + ": no address");
      case 1:
        offeredV4 = true;
        return std::vector<IpAddress>{address("2001:db8::7"), address("::ffff:198.51.100.7")};
      default:
        return std::vector<IpAddress>{address("2001:db8::9")};
    }
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    check(lf != std::string::npos);  // every line is ended
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

bool isHex64(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void checkEndpoint(const Conf& c, const Endpoint& ep, const FakeResolver& dns) {
  check(ep.port >= 0 && ep.port <= 65535);
  check(ep.addr.v4() || ep.addr.v6());
  check(ep.addr.unmapped() == ep.addr);
  if (dns.offeredV4) check(ep.addr.v4());
  HostPort hp = splitHostPort(c.Endpoint);
  check(hp.ok && hp.port == std::to_string(ep.port));
  auto back = platform::parseAddress(hp.host);
  check(back.ok() && back.value == ep.addr);
  // A literal address never goes to the resolver.
  HostPort asked = splitHostPort(c.peer.at("endpoint"));
  check(dns.called != platform::parseAddress(asked.host).ok());
}

// The settings text line by line against what the configuration asked for.
void checkSettings(const Conf& c, const std::string& text) {
  for (unsigned char ch : text) check(ch == '\n' || (ch >= 0x20 && ch != 0x7f));
  auto ls = lines(text);
  size_t i = 0;
  auto next = [&]() -> const std::string& {
    check(i < ls.size());
    return ls[i++];
  };
  auto keyed = [&](const std::string& key) {
    const std::string& l = next();
    check(l.compare(0, key.size() + 1, key + "=") == 0);
    return l.substr(key.size() + 1);
  };
  check(isHex64(keyed("private_key")));
  for (const char* key : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) {
    const std::string asked = c.get(key);
    if (!asked.empty()) check(keyed(key) == asked);
  }
  check(next() == "replace_peers=true");
  check(isHex64(keyed("public_key")));
  auto psk = c.peer.find("presharedkey");
  if (psk != c.peer.end() && !psk->second.empty()) check(isHex64(keyed("preshared_key")));
  check(keyed("endpoint") == c.Endpoint);
  auto keepalive = c.peer.find("persistentkeepalive");
  const std::string wantKeepalive =
      keepalive == c.peer.end() || keepalive->second.empty() ? std::string("25") : keepalive->second;
  check(keyed("persistent_keepalive_interval") == wantKeepalive);
  check(next() == "replace_allowed_ips=true");
  for (const auto& r : c.Routes) check(keyed("allowed_ip") == r.text());
  check(i == ls.size());

#ifdef QUARLO_FUZZ_WITH_DEVICE
  auto plan = wg::parseSet("fwmark=" + std::to_string(kMark) + "\n" + text);
  if (!plan.ok()) return;  // the device refuses it whole, which is safe
  check(plan.value.fwmark == kMark);
  check(!plan.value.listenPort);
  check(plan.value.replacePeers && plan.value.privateKey);
  check(plan.value.peers.size() == 1);
  const wg::PeerPlan& peer = plan.value.peers[0];
  check(!peer.remove && !peer.updateOnly && peer.replaceAllowedIps && peer.endpoint);
  check(peer.allowedIps.size() == c.Routes.size());
  check(peer.psk.has_value() == (psk != c.peer.end() && !psk->second.empty()));
  int asked = 0, set = 0;
  for (int k = 0; k < wg::kObfuscationKeys; ++k) {
    asked += !c.get(wg::kObfuscationNames[k]).empty();
    set += plan.value.obfuscation[k].has_value();
  }
  check(asked == set);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (const auto& port : SplitPorts(text)) {
    check(!port.empty() && port.find(',') == std::string::npos);
    check(!blank(port.front()) && !blank(port.back()));
  }

  auto parsed = parseConf(text);
  if (!parsed.ok()) {
    check(!parsed.error.text.empty());
    return 0;
  }
  Conf c = parsed.value;
  check(!c.get("privatekey").empty() && !c.peer.at("publickey").empty() && !c.peer.at("endpoint").empty());
  // An entry taken as an address is an address as a whole, also where the C library's parser
  // would stop reading at a NUL.
  auto allowed = c.peer.find("allowedips");
  if (allowed != c.peer.end()) check(allowed->second.find('\0') == std::string::npos);
  for (const auto& r : c.Routes) check(r.masked() == r);

  size_t defaults = 0;
  for (const auto& r : c.Routes) defaults += r.bits == 0;
  auto halves = split(c.Routes);
  check(halves.size() == c.Routes.size() + defaults);
  for (const auto& r : halves) check(r.bits != 0);

  FakeResolver dns;
  auto ep = resolve(c, std::ref(dns));
  if (!ep.ok()) {
    check(!ep.error.text.empty());
    return 0;
  }
  check(c.peer.at("endpoint").find('\0') == std::string::npos);
  checkEndpoint(c, ep.value, dns);

  auto settings = uapi(c);
  if (!settings.ok()) {
    check(!settings.error.text.empty());
    return 0;
  }
  checkSettings(c, settings.value);
  return 0;
}
