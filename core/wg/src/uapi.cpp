#include "uapi.h"

#include <cerrno>
#include <charconv>

namespace wg {

const char* const kObfuscationNames[kObfuscationKeys] = {"jc", "jmin", "jmax", "s1", "s2",
                                                         "h1", "h2",   "h3",   "h4"};

std::string toHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

// Takes exactly 2 * n digits of either case, so "0aFF" with n = 2 gives bytes 10 and 255. A bad
// digit stops it midway with the earlier bytes already written, so out counts only when the result
// is true.
bool fromHex(std::string_view hex, uint8_t* out, size_t n) {
  if (hex.size() != n * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

namespace {

// Parses into 64 bits and checks the range before narrowing, so "65536" for a port fails instead
// of wrapping to 0. The whole text must be digits: "", "-1", "+1" and "80x" all fail and leave out
// untouched.
template <class T>
bool number(std::string_view v, T& out, uint64_t max) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > max) return false;
  out = T(n);
  return true;
}

bool boolean(std::string_view v, bool& out) {
  if (v == "true") return out = true, true;
  if (v == "false") return out = false, true;
  return false;
}

bool key(std::string_view v, crypto::Key& out) { return fromHex(v, out.data(), out.size()); }

}  // namespace

quarlo::Result<SetPlan> parseSet(std::string_view text) {
  SetPlan plan;
  // Points into plan.peers, where push_back may move the elements, so it is set again right after
  // each one. Null means no public_key has been read yet.
  PeerPlan* peer = nullptr;
  int lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed: find gives npos, the line takes all the rest,
    // and the empty text ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank lines are skipped, so error messages give the line's place in the text
    // as sent.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto fail = [&](const std::string& why) {
      return quarlo::Result<SetPlan>(quarlo::Error("line " + std::to_string(lineNo) + ": " + why, EINVAL));
    };
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected key=value, got \"" + std::string(line) + "\"");
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    std::string ks(k);
    auto bad = [&] { return fail("invalid value \"" + std::string(v) + "\" for " + ks); };

    crypto::Key secret;  // a private or preshared key on its way into the plan
    crypto::Scrub scrub(secret);
    if (k == "public_key") {
      crypto::Key pub;
      if (!key(v, pub)) return bad();
      // A public_key seen before still opens a new entry; entries for the same key stay separate,
      // in text order.
      plan.peers.push_back({});
      peer = &plan.peers.back();
      peer->publicKey = pub;
      continue;
    }
    // Device keys never name a peer setting, so they are taken wherever they stand: the
    // tunnel module appends its fwmark after the peer.
    bool deviceKey = k == "private_key" || k == "listen_port" || k == "fwmark" || k == "replace_peers";
    for (auto* name : kObfuscationNames) deviceKey = deviceKey || k == name;
    // Before the first peer every other key lands here too, so a misplaced "endpoint" is reported
    // as an unknown device key.
    if (!peer || deviceKey) {
      if (k == "private_key") {
        if (!key(v, secret)) return bad();
        plan.privateKey = secret;
      } else if (k == "listen_port") {
        uint16_t port;
        if (!number(v, port, 65535)) return bad();
        // Being optional, the plan tells "listen_port=0" (present, zero) from no such line at all.
        plan.listenPort = port;
      } else if (k == "fwmark") {
        uint32_t mark;
        if (!number(v, mark, 0xffffffffu)) return bad();
        plan.fwmark = mark;
      } else if (k == "replace_peers") {
        if (!boolean(v, plan.replacePeers)) return bad();
      } else {
        int which = -1;
        for (int i = 0; i < kObfuscationKeys; ++i)
          if (k == kObfuscationNames[i]) which = i;
        if (which < 0) return fail("unknown device key \"" + ks + "\"");
        uint32_t n;
        if (!number(v, n, 0xffffffffu)) return bad();
        plan.obfuscation[which] = n;
      }
      continue;
    }
    if (k == "remove") {
      if (!boolean(v, peer->remove)) return bad();
    } else if (k == "update_only") {
      if (!boolean(v, peer->updateOnly)) return bad();
    } else if (k == "preshared_key") {
      if (!key(v, secret)) return bad();
      peer->psk = secret;
    } else if (k == "endpoint") {
      auto ep = Endpoint::parse(v);
      if (!ep) return bad();
      peer->endpoint = *ep;
    } else if (k == "persistent_keepalive_interval") {
      uint16_t s;
      if (!number(v, s, 65535)) return bad();
      peer->persistentKeepalive = s;
    } else if (k == "replace_allowed_ips") {
      if (!boolean(v, peer->replaceAllowedIps)) return bad();
    } else if (k == "allowed_ip") {
      auto p = Prefix::parse(v);
      if (!p) return bad();
      // Repeated allowed_ip lines add up, while repeating a single-valued key keeps the last
      // value.
      peer->allowedIps.push_back(*p);
    } else if (k == "protocol_version") {
      if (v != "1") return fail("unsupported protocol_version \"" + std::string(v) + "\"");
    } else {
      return fail("unknown peer key \"" + ks + "\"");
    }
  }
  return plan;
}

// Works on a copy through pointers to its fields, in enum order. A slot the plan left empty keeps
// the current value, while an explicit 0 overwrites it.
Obfuscation mergeObfuscation(const Obfuscation& cur, const SetPlan& plan) {
  Obfuscation o = cur;
  uint32_t* fields[kObfuscationKeys] = {&o.jc, &o.jmin, &o.jmax, &o.s1, &o.s2,
                                        &o.h1, &o.h2,   &o.h3,   &o.h4};
  for (int i = 0; i < kObfuscationKeys; ++i)
    if (plan.obfuscation[i]) *fields[i] = *plan.obfuscation[i];
  return o;
}

// Each peer's block must start with public_key, since that line tells a reader where the next peer
// begins. The handshake times and byte counters are output only: parseSet rejects them as unknown
// peer keys.
std::string renderGet(const DeviceSnapshot& s) {
  std::string out;
  auto line = [&](const char* k, const std::string& v) {
    out += k;
    out += '=';
    out += v;
    out += '\n';
  };
  if (s.privateKey) line("private_key", toHex(s.privateKey->data(), 32));
  line("listen_port", std::to_string(s.listenPort));
  // Zero stands for no mark here, so the line is left out, whereas listen_port is written even
  // when 0.
  if (s.fwmark) line("fwmark", std::to_string(s.fwmark));
  const Obfuscation& o = s.obfuscation;
  const uint32_t values[kObfuscationKeys] = {o.jc, o.jmin, o.jmax, o.s1, o.s2, o.h1, o.h2, o.h3, o.h4};
  for (int i = 0; i < kObfuscationKeys; ++i) line(kObfuscationNames[i], std::to_string(values[i]));
  for (const auto& p : s.peers) {
    line("public_key", toHex(p.publicKey.data(), 32));
    line("preshared_key", toHex(p.psk.data(), 32));
    line("protocol_version", "1");
    if (p.endpoint.valid()) line("endpoint", p.endpoint.toString());
    line("last_handshake_time_sec", std::to_string(p.lastHandshakeSec));
    line("last_handshake_time_nsec", std::to_string(p.lastHandshakeNsec));
    line("tx_bytes", std::to_string(p.txBytes));
    line("rx_bytes", std::to_string(p.rxBytes));
    line("persistent_keepalive_interval", std::to_string(p.persistentKeepalive));
    for (const auto& a : p.allowedIps) line("allowed_ip", a.toString());
  }
  return out;
}

}  // namespace wg
