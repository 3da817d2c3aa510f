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

// The same policy as filters of the Windows Filtering Platform, as data: what the Windows
// backend adds in one transaction of a dynamic session, and what tests compare with the
// nftables text rule for rule. Built on every platform.
struct WfpCondition {
  enum class Field {
    loopback,                   // the loopback flag is set
    ownProgram,                 // sent by the service's own program (its datagrams to the peer)
    protocol,                   // IP protocol number
    localPort,                  // also the ICMP type, as the engine keeps it
    remotePort,
    remoteAddress,              // address
    interfaceIndex,             // the adapter a connection leaves by
    destinationInterfaceIndex,  // the adapter a forwarded packet leaves by
    sourceInterfaceIndex,       // the adapter a forwarded packet came in by
  };
  Field field = Field::protocol;
  uint32_t value = 0;  // protocol, port, ICMP type or adapter index
  IpAddress address;   // remoteAddress
  bool operator==(const WfpCondition&) const = default;
};

// Conditions of different fields must all hold; several of one field are alternatives.
struct WfpFilter {
  enum class Layer { connectV4, connectV6, forwardV4, forwardV6 };
  Layer layer = Layer::connectV4;
  std::vector<WfpCondition> conditions;
  bool permit = false;  // else block
  uint8_t weight = 0;   // 0..15 within our sublayer; the higher is asked first
  std::string rule;     // the nftables rule it stands for; "policy drop" for the last
  bool operator==(const WfpFilter&) const = default;
};

quarlo::Result<std::vector<WfpFilter>> wfpFilters(const FilterPolicy& policy);

}  // namespace platform
