#pragma once
// The Windows network backend built on a given IP helper table, so tests can hand it their
// in-memory double; openRouteTable() and openDnsConfig() hand it the system's.
#include <memory>

#include "ip_helper.h"
#include "platform/dns_config.h"
#include "platform/ip.h"
#include "platform/route_table.h"

namespace platform::win {

std::unique_ptr<RouteTable> routeTableOn(const IpHelper& ip);
std::unique_ptr<DnsConfig> dnsConfigOn(const IpHelper& ip);

// Our address values and the system's socket address forms.
SOCKADDR_INET toSockaddr(const IpAddress& a);
IpAddress fromSockaddr(const SOCKADDR_INET& s);
IP_ADDRESS_PREFIX toPrefix(const IpPrefix& p);
IpPrefix fromPrefix(const IP_ADDRESS_PREFIX& p);

}  // namespace platform::win
