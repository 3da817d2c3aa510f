#pragma once
// Addresses, routes and interface rows of the machine's IP stack.
// Windows: the IP helper functions; Linux: rtnetlink.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ip.h"
#include "quarlo/error.h"

namespace platform {

struct Route {
  IpPrefix dest;
  int ifindex = 0;
  IpAddress nextHop;  // zero address (of dest's family) for a route straight onto the link
  uint32_t metric = 0;
  bool operator==(const Route&) const = default;
};

struct InterfaceRow {
  bool connected = false;  // up and with a carrier
  uint32_t metric = 0;     // the IPv4 interface metric (Linux has none: 0)
  int mtu = 0;
};

// While it lives, the table's owner is told of default-route changes; once it is gone no call
// of the hook is running or starts.
class RouteChangeWatch {
 public:
  virtual ~RouteChangeWatch() = default;
};

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // Makes addrs the adapter's only unicast addresses of that family (4 or 6) and brings the
  // adapter's link up, as an adapter with addresses is on Windows.
  virtual quarlo::Error setAddresses(int ifindex, int family, const std::vector<IpPrefix>& addrs) = 0;
  // Beside routes of the same destination on other adapters, the added one is preferred.
  virtual quarlo::Error addRoute(const Route& r) = 0;
  virtual quarlo::Error deleteRoute(const Route& r) = 0;
  // Whether a route with r's destination, adapter and next hop exists (the metric is not compared).
  virtual quarlo::Result<bool> hasRoute(const Route& r) = 0;
  // The IPv4 routes of the main table.
  virtual quarlo::Result<std::vector<Route>> ipv4Routes() = 0;
  virtual quarlo::Result<InterfaceRow> ipv4Interface(int ifindex) = 0;
  // Writes the row's metric (where the platform has one) and MTU.
  virtual quarlo::Error setIpv4Interface(int ifindex, const InterfaceRow& row) = 0;
  // Calls changed (on a thread of the system's) when an IPv4 default route is added, removed
  // or changed. Where the system tells nothing (Linux here; Wine), an error: the owner polls.
  virtual quarlo::Result<std::unique_ptr<RouteChangeWatch>> watchDefaultRoute(std::function<void()> changed) {
    (void)changed;
    return quarlo::Error("маршруты: уведомления об изменениях не поддерживаются");
  }
};

std::unique_ptr<RouteTable> openRouteTable();

}  // namespace platform
