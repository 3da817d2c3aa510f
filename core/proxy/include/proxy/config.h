#pragma once
// The proxy core's configuration, as the objects the core runs from. There is no text form:
// whoever builds a core fills these in, and create() checks them.
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace proxy {

// Application settings, applied in the order they are listed.
enum class LogType { none, console };
enum class Severity { debug, info, warning, error };
struct LogSettings {
  LogType errorLog = LogType::none;
  Severity severity = Severity::warning;
  LogType accessLog = LogType::none;
};
struct DispatcherSettings {};
struct InboundManagerSettings {};
struct OutboundManagerSettings {};
using AppSetting = std::variant<LogSettings, DispatcherSettings, InboundManagerSettings, OutboundManagerSettings>;

// Reading the first bytes of a connection for the name it asks for. With routeOnly the name
// only feeds the routing decision; the connection still goes to the address it was sent to.
struct Sniffing {
  bool enabled = false;
  std::vector<std::string> destOverride;  // "http", "tls", "quic"
  bool routeOnly = false;
};

// The virtual adapter the core captures traffic on; it creates it at start.
struct TunSettings {
  std::string name;
  int mtu = 1500;
};

struct Inbound {
  std::string tag;
  TunSettings tun;
  Sniffing sniffing;
};

struct VlessUser {
  std::string id;                  // a UUID, or a short text mapped to one
  std::string encryption = "none";
  std::string flow;                // "" or "xtls-rprx-vision"
};

struct VlessServer {
  std::string address;  // an IP address in text form, or a host name
  uint16_t port = 0;
  std::vector<VlessUser> users;
};

struct TcpTransport {};
// How SplitHTTP shares its HTTP/2 connections; the defaults are those of a JSON
// configuration with an empty "xmux". A limit of 0 is no limit.
struct SplitHttpMux {
  int maxConnections = 3;
  int requestsMin = 600, requestsMax = 899;        // streams a connection takes, drawn per connection
  int reuseSecsMin = 1800, reuseSecsMax = 2999;    // how long a connection takes new streams
  // The health check: a PING once the server sent no frame for pingIdleMs, and the connection
  // is broken when its ACK has not come pingTimeoutMs later.
  int pingIdleMs = 45000, pingTimeoutMs = 15000;
};
struct SplitHttpTransport {
  std::string path;
  std::string mode = "auto";
  SplitHttpMux mux;
};
using Transport = std::variant<TcpTransport, SplitHttpTransport>;

struct NoSecurity {};
struct TlsSecurity {
  std::string serverName;  // sent as SNI and checked against the certificate
  std::string caPem;       // trusted roots in PEM; empty: the system's
};
struct RealitySecurity {
  std::string fingerprint;
  std::string serverName;
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 8> shortId{};
  std::string spiderX;
  std::array<int64_t, 10> spiderY{};
};
using Security = std::variant<NoSecurity, TlsSecurity, RealitySecurity>;

struct StreamSettings {
  Transport transport = TcpTransport{};
  Security security = NoSecurity{};
  // Socket mark of the core's own connections to the server (Linux), so a firewall that
  // confines everything else to the adapter lets them out; 0 leaves them unmarked.
  uint32_t mark = 0;
};

struct Outbound {
  std::string tag;
  VlessServer vless;
  StreamSettings stream;
};

struct Config {
  std::vector<AppSetting> app;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
};

}  // namespace proxy
