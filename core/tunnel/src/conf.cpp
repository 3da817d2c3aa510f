/*
 * Turns configuration text into a Conf and renders the device's key=value settings from it. The
 * order matters: parseConf fills the Conf, resolve writes its Endpoint, and uapi copies that
 * field, so uapi without resolve would write an empty endpoint. Addresses and routes are checked
 * while parsing, but the content of keys and the numeric device values are not looked at until
 * uapi, so a Conf that parsed can still be refused there. The functions share no state beyond the
 * Conf passed along. Splitting default routes is a separate step on a route list and does not
 * change the settings text.
 */
#include "tunnel/conf.h"

#include <algorithm>
#include <cctype>
#include <charconv>


namespace tunnel {
namespace {

std::string_view trim(std::string_view s) {
  // The cast matters for bytes above 0x7f, such as UTF-8 text: as negative values they would be
  // undefined input for isspace.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The whole text must be a number, so "1280x" fails, yet out may already hold 1280 by then.
// Callers therefore parse into a local and use it only on true.
bool parseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Standard alphabet with padding, as WireGuard keys are written.
bool base64Decode(std::string_view in, std::string& out) {
  // Empty text passes and decodes to nothing; the length check in keyHex turns it away.
  if (in.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int v;
      if (c == '=') {
        // Padding only at the very end, and at most two.
        if (i + 4 != in.size() || j < 2) return false;
        ++pad;
        v = 0;
      } else {
        // Once padding has begun, only more padding may follow, so "QQ=Q" fails here.
        if (pad) return false;
        v = value(c);
        if (v < 0) return false;
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Four characters carry 24 bits, and each '=' drops one byte from the end. "QQ==" gives the
    // group 0x410000 and so the single byte 0x41.
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return true;
}

}  // namespace

// A key written with no value reads the same as one never written, and both count as not set in
// parseConf and uapi.
std::string Conf::get(std::string_view key) const {
  for (const auto& [k, v] : iface)
    if (k == key) return v;
  return {};
}

// Empty entries are dropped, so "80, ,443," gives 80 and 443, and empty text gives an empty list.
std::vector<std::string> list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    auto entry = trim(text.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> SplitPorts(std::string_view text) { return list(text); }

quarlo::Result<IpPrefix> prefix(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto a = platform::parseAddress(text);
    if (!a.ok()) return a.error;
    return IpPrefix{a.value, a.value.bitLength()};
  }
  auto p = platform::parsePrefix(text);
  if (!p.ok()) return p.error;
  return p.value.masked();
}

// An interface address: the same forms as prefix, but the host part is what gets assigned.
static quarlo::Result<IpPrefix> interfaceAddress(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto a = platform::parseAddress(text);
    if (!a.ok()) return a.error;
    return IpPrefix{a.value, a.value.bitLength()};
  }
  return platform::parsePrefix(text);
}

quarlo::Result<Conf> parseConf(std::string_view text) {
  Conf c;
  std::string section;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The text moves on before any of the continues below, which is what lets the loop end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line.front() == '[') {
      // The brackets stay in the name. Lines before the first section, or under an unknown one,
      // match neither branch below and are ignored.
      section = lower(line);
      continue;
    }
    // Splitting at the first '=' keeps the padding at the end of a base64 key in the value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    if (section == "[peer]") {
      if (key == "allowedips") {
        for (const auto& entry : list(value)) {
          auto p = prefix(entry);
          if (!p.ok()) return p.error;
          // Routes of several AllowedIPs lines add up, while the map below keeps just the last
          // line's text.
          c.Routes.push_back(p.value);
        }
      }
      c.peer[key] = value;
    } else if (section == "[interface]") {
      if (key == "dns") {
        for (const auto& entry : list(value)) {
          auto a = platform::parseAddress(entry);
          // An entry that is no address, such as a search domain, is skipped, whereas a bad route
          // or interface address ends the parse.
          if (a.ok()) c.DNS.push_back(a.value);
        }
      } else if (key == "mtu") {
        int mtu;
        if (parseInt(value, mtu)) c.MTU = mtu;
      } else if (key == "address") {
        for (const auto& entry : list(value)) {
          auto p = interfaceAddress(entry);
          if (!p.ok()) return p.error;
          c.Addresses.push_back(p.value);
        }
      } else {
        c.iface.emplace_back(key, value);
      }
    }
  }
  // Indexing the map also creates missing entries, so after a successful parse both peer keys
  // exist, and resolve can count on the endpoint.
  if (c.get("privatekey").empty() || c.peer["publickey"].empty() || c.peer["endpoint"].empty())
    return quarlo::Error(kErrIncomplete);
  return c;
}

// "[::1]:51820" gives host "::1" and port "51820". The port is not checked here: "host:" is a
// valid split with an empty port, which resolve then refuses.
HostPort splitHostPort(std::string_view text) {
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return hp;
    hp.host = std::string(text.substr(1, close - 1));
    hp.port = std::string(text.substr(close + 2));
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return hp;
    hp.host = std::string(text.substr(0, colon));
    hp.port = std::string(text.substr(colon + 1));
    // An unbracketed IPv6 literal is ambiguous; it has no valid split.
    if (hp.host.find(':') != std::string::npos) return {};
  }
  hp.ok = true;
  return hp;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

quarlo::Result<Endpoint> resolve(Conf& conf, const HostLookup& lookup) {
  const std::string& text = conf.peer["endpoint"];
  // The resolver reads a name only up to a NUL: it would look up another name than written.
  if (text.find('\0') != std::string::npos) return quarlo::Error("address " + text + ": invalid host");
  HostPort hp = splitHostPort(text);
  if (!hp.ok) return quarlo::Error("address " + text + ": missing port in address");
  int port;
  // parseInt accepts a minus sign, hence the lower bound.
  if (!parseInt(hp.port, port) || port < 0 || port > 65535)
    return quarlo::Error("address " + text + ": invalid port");
  Endpoint ep;
  ep.port = port;
  auto literal = platform::parseAddress(hp.host);
  if (literal.ok()) {
    ep.addr = literal.value.unmapped();
  } else {
    auto found = lookup(hp.host);
    if (!found.ok()) return found.error;
    ep.addr = found.value.front().unmapped();
    for (const auto& a : found.value) {
      if (a.unmapped().v4()) {
        ep.addr = a.unmapped();
        break;
      }
    }
  }
  conf.Endpoint = joinHostPort(ep.addr.text(), std::to_string(port));
  return ep;
}

quarlo::Result<std::string> keyHex(std::string_view base64) {
  std::string raw;
  // A 32-byte key is 44 characters: eleven groups make 33 bytes, less one for the padding. The
  // result is 64 hexadecimal digits.
  if (!base64Decode(base64, raw) || raw.size() != 32) return quarlo::Error(kErrBadKey);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// Values go to the device as written; a control character in one (a carriage return, a NUL)
// could end the line early for some readers of the text, and what followed would be read as a
// setting of its own.
static bool plainValue(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

quarlo::Result<std::string> uapi(const Conf& conf) {
  std::string out;
  auto priv = keyHex(conf.get("privatekey"));
  if (!priv.ok()) return priv.error;
  out += "private_key=" + priv.value + "\n";
  // Only these names are copied from the interface section, so any other key there never reaches
  // the device. They are lower case because parseConf lowers its keys.
  for (const char* key : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) {
    std::string v = conf.get(key);
    if (!plainValue(v)) return quarlo::Error(kErrBadValue);
    if (!v.empty()) out += std::string(key) + "=" + v + "\n";
  }
  out += "replace_peers=true\n";
  auto peerValue = [&](const char* key) {
    auto it = conf.peer.find(key);
    return it == conf.peer.end() ? std::string() : it->second;
  };
  auto pub = keyHex(peerValue("publickey"));
  if (!pub.ok()) return pub.error;
  // This line opens the peer, and the ones after it apply to that peer, so device-wide keys must
  // come earlier.
  out += "public_key=" + pub.value + "\n";
  std::string psk = peerValue("presharedkey");
  if (!psk.empty()) {
    auto hex = keyHex(psk);
    if (!hex.ok()) return hex.error;
    out += "preshared_key=" + hex.value + "\n";
  }
  out += "endpoint=" + conf.Endpoint + "\n";
  std::string keepalive = peerValue("persistentkeepalive");
  if (!plainValue(keepalive)) return quarlo::Error(kErrBadValue);
  out += "persistent_keepalive_interval=" + (keepalive.empty() ? std::string("25") : keepalive) + "\n";
  out += "replace_allowed_ips=true\n";
  for (const auto& r : conf.Routes) out += "allowed_ip=" + r.text() + "\n";
  return out;
}

std::vector<IpPrefix> split(const std::vector<IpPrefix>& routes) {
  std::vector<IpPrefix> out;
  for (const auto& r : routes) {
    if (r.bits != 0) {
      out.push_back(r);
      continue;
    }
    IpPrefix low{IpAddress::zero(r.addr.family), 1};
    IpPrefix high = low;
    high.addr.bytes[0] = 0x80;
    out.push_back(low);
    out.push_back(high);
  }
  return out;
}

}  // namespace tunnel
