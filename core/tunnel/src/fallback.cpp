// The fallback record and the proxy core configuration made from it.
#include "tunnel/fallback.h"

#include <nlohmann/json.hpp>

namespace tunnel {
namespace {

using nlohmann::json;

// Reads key into out when present and not null; a member of another type is the decoder's error.
void member(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  out = it->get<std::string>();
}

void member(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  out = it->get<bool>();
}

void member(const json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  // A port: a whole number that fits one, not a fraction cut down or a big number wrapped.
  if (!it->is_number_integer()) throw std::invalid_argument(std::string("json: ") + key + ": ожидалось целое число");
  const bool inRange = it->is_number_unsigned() ? it->get<uint64_t>() <= 65535 : it->get<int64_t>() >= 0;
  if (!inRange) throw std::invalid_argument(std::string("json: ") + key + ": вне диапазона 0–65535");
  out = int(it->get<int64_t>());
}

// URL-safe base64 without padding, as the server's key is written.
bool base64UrlDecode(std::string_view in, std::string& out) {
  if (in.size() % 4 == 1) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return false;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char(acc >> bits & 0xFF));
    }
  }
  // The leftover bits of the last character must be zero, or the text is not canonical.
  return (acc & ((1u << bits) - 1)) == 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

quarlo::Result<FB> ParseFB(std::string_view text) {
  FB fb;
  try {
    json j = json::parse(text);
    // A JSON null decodes to an empty record, which the checks below then refuse.
    if (!j.is_null()) {
      if (!j.is_object()) return quarlo::Error("json: запись запасного входа не объект");
      member(j, "host", fb.host);
      member(j, "port", fb.port);
      member(j, "pub", fb.pub);
      member(j, "sid", fb.sid);
      member(j, "sni", fb.sni);
      member(j, "id", fb.id);
      member(j, "use_alt", fb.use_alt);
      auto alt = j.find("alt");
      if (alt != j.end() && !alt->is_null()) {
        if (!alt->is_object()) return quarlo::Error("json: alt: ожидался объект");
        FBAlt a;
        member(*alt, "port", a.port);
        member(*alt, "path", a.path);
        fb.alt = a;
      }
    }
  } catch (const std::exception& e) {
    return quarlo::Error(e.what());
  }
  if (fb.host.empty() || fb.port == 0 || fb.id.empty()) return quarlo::Error(kErrFbIncomplete);
  return fb;
}

quarlo::Result<proxy::Config> XrayConfig(const std::string& adapter, int mtu, const std::string& host, int port,
                                         const std::string& pub, const std::string& sid, const std::string& sni,
                                         const std::string& id, const std::optional<FBAlt>& alt, bool use_alt) {
  std::string key;
  if (!base64UrlDecode(pub, key) || key.size() != 32) return quarlo::Error(kErrFbKey);
  if (sid.size() % 2 != 0 || sid.size() > 16) return quarlo::Error(kErrFbShortId);
  proxy::RealitySecurity reality;
  for (size_t i = 0; i < sid.size(); i += 2) {
    int hi = hexDigit(sid[i]), lo = hexDigit(sid[i + 1]);
    if (hi < 0 || lo < 0) return quarlo::Error(kErrFbShortId);
    reality.shortId[i / 2] = uint8_t(hi << 4 | lo);
  }
  reality.fingerprint = "chrome";
  reality.serverName = sni;
  std::copy(key.begin(), key.end(), reality.publicKey.begin());
  reality.spiderX = "/";

  proxy::Config c;
  c.app = {proxy::LogSettings{proxy::LogType::none, proxy::Severity::warning, proxy::LogType::none},
           proxy::DispatcherSettings{}, proxy::InboundManagerSettings{}, proxy::OutboundManagerSettings{}};
  proxy::Inbound in;
  in.tag = "tun";
  in.tun = {adapter, mtu};
  in.sniffing = {true, {"http", "tls", "quic"}, true};
  c.inbounds = {in};

  proxy::Outbound out;
  out.tag = "fb";
  out.vless.address = host;
  out.vless.port = uint16_t(port);
  out.vless.users = {{id, "none", "xtls-rprx-vision"}};
  out.stream.transport = proxy::TcpTransport{};
  out.stream.security = reality;
  if (use_alt && alt && alt->port > 0) {
    out.stream.transport = proxy::SplitHttpTransport{alt->path, "auto", {}};
    out.vless.port = uint16_t(alt->port);
    out.vless.users.front().flow.clear();
  }
  c.outbounds = {out};
  return c;
}

std::string defaultCheckHost() { return QUARLO_CHECK_HOST; }

}  // namespace tunnel
