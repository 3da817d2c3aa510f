#pragma once
// The tunnel configuration text (sections and key = value lines with the obfuscation keys)
// parsed into Conf, and the device settings text rendered from it.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ip.h"
#include "platform/name_resolver.h"
#include "quarlo/error.h"

namespace tunnel {

using platform::IpAddress;
using platform::IpPrefix;

struct Conf {
  std::vector<IpPrefix> Addresses;  // host part kept: 10.8.0.5/24 stays as written
  std::vector<IpAddress> DNS;
  int MTU = 1280;
  std::vector<IpPrefix> Routes;     // masked AllowedIPs
  std::string Endpoint;             // filled by resolve: "a.b.c.d:port" or "[v6]:port"
  std::vector<std::pair<std::string, std::string>> iface;  // other [Interface] lines, in order
  std::map<std::string, std::string> peer;                 // [Peer] lines, last value wins

  // The value of the first iface entry with this key, or "".
  std::string get(std::string_view key) const;
};

struct Endpoint {
  IpAddress addr;
  int port = 0;
};

quarlo::Result<Conf> parseConf(std::string_view text);
// Every address a host name stands for, in the resolver's order; an error when there is none.
using HostLookup = std::function<quarlo::Result<std::vector<IpAddress>>(const std::string& host)>;

// Resolves peer["endpoint"] (a name through lookup) and stores the text form in conf.Endpoint.
quarlo::Result<Endpoint> resolve(Conf& conf, const HostLookup& lookup = platform::resolveHost);
// The device settings text; call after resolve.
quarlo::Result<std::string> uapi(const Conf& conf);
quarlo::Result<std::string> keyHex(std::string_view base64);
std::vector<std::string> list(std::string_view text);
quarlo::Result<IpPrefix> prefix(std::string_view text);
std::vector<IpPrefix> split(const std::vector<IpPrefix>& routes);
std::vector<std::string> SplitPorts(std::string_view text);

// "host:port" or "[v6]:port" apart; ok is false when the text has no such form.
struct HostPort {
  std::string host;
  std::string port;
  bool ok = false;
};
HostPort splitHostPort(std::string_view text);
std::string joinHostPort(const std::string& host, const std::string& port);

inline constexpr const char* kErrIncomplete = "неполный файл настроек";
inline constexpr const char* kErrBadKey = "неверный ключ в файле настроек";
inline constexpr const char* kErrBadValue = "неверное значение в файле настроек";

}  // namespace tunnel
