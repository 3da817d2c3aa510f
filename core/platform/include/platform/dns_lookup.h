#pragma once
// A host name looked up by the service itself, with a time limit, a way to give up early, and
// queries that carry the tunnel's socket mark: so a lookup never holds a caller past its limit,
// and the tunnel firewall (which lets marked traffic out) can stay closed while it runs.
// Linux: our own stub resolver over UDP to the name servers of /etc/resolv.conf, after
// /etc/hosts. The plain system resolver (name_resolver.h) stays for everyone else.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/ip.h"
#include "quarlo/error.h"

namespace platform {

struct LookupOptions {
  std::chrono::steady_clock::time_point deadline;
  uint32_t mark = 0;               // socket mark of the queries; 0 for none
  std::function<bool()> cancelled; // asked every few tens of milliseconds; true gives up
  // Where the name servers are read; empty: the machine's own resolver file as it was before a
  // tunnel set its servers (systemResolverText). Tests point it elsewhere.
  std::string resolvConf;
  std::string hostsFile = "/etc/hosts";
};

// Every address of host, the preferred first (an IPv6 address the machine has a route to, then
// IPv4, then the rest); an error when there is none, the deadline passed or it was cancelled.
quarlo::Result<std::vector<IpAddress>> lookupHost(const std::string& host, const LookupOptions& options);

// The name servers a lookup asks, from a resolv.conf text; a resolved stub's are replaced by
// its upstream servers (stubUpstream, the text of its own list) when that names any.
std::vector<IpAddress> nameServers(const std::string& resolvConf, const std::string& stubUpstream);

}  // namespace platform
