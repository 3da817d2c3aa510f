#pragma once
// The tunnel firewall. While it is on, traffic leaves the machine only through the tunnel
// adapter, besides the tunnel's own datagrams to the peer, and so does what the machine routes
// for others (containers, virtual machines); DNS goes only to the given servers; loopback
// stays open. Windows: the Windows Filtering Platform; Linux: the nftables table
// "inet quarlo", replaced as a whole in one transaction.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ip.h"
#include "quarlo/error.h"

namespace platform {

struct FilterPolicy {
  std::string adapter;        // the tunnel adapter's name
  int ifindex = 0;            // and its index (the LUID on Windows)
  uint32_t deviceMark = 0;    // socket mark of the tunnel's own datagrams (Linux)
  std::vector<IpAddress> dns; // the only DNS servers; empty leaves DNS through the tunnel open
};

class PacketFilter {
 public:
  virtual ~PacketFilter() = default;
  virtual quarlo::Error enable(const FilterPolicy& policy) = 0;
  virtual quarlo::Error disable() = 0;
};

std::unique_ptr<PacketFilter> openPacketFilter();

// The nftables rule text a policy becomes (Linux); exposed so tests can read the policy.
quarlo::Result<std::string> nftablesRuleset(const FilterPolicy& policy);

}  // namespace platform
