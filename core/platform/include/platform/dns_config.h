#pragma once
// The DNS servers the machine uses while a tunnel runs.
// Windows: the adapter's DNS servers; Linux: systemd-resolved for the adapter when it runs,
// else /etc/resolv.conf, whose earlier content comes back on restore.
#include <memory>
#include <vector>

#include "platform/ip.h"
#include "quarlo/error.h"

namespace platform {

class DnsConfig {
 public:
  virtual ~DnsConfig() = default;
  // Makes servers the machine's name servers for the adapter, with no search domains.
  virtual quarlo::Error set(int ifindex, const std::vector<IpAddress>& servers) = 0;
  // Undoes set; does nothing when set did not succeed. Safe to call twice.
  virtual void restore() = 0;
};

std::unique_ptr<DnsConfig> openDnsConfig();

// A run that ended without restore (a killed service) left its DNS servers in place: puts back
// what they replaced. Does nothing when nothing was left.
void restoreLeftoverDns();

// The resolver file's text as the machine has it without the tunnel: the saved original while
// our servers are in place, else the file itself.
std::string systemResolverText();

}  // namespace platform
