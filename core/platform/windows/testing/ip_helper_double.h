#pragma once
// An in-memory IP helper for the Windows network backend's tests: adapters, routes, addresses
// and DNS settings kept here, route changes announced to the registered callbacks (at once, on
// the changing thread), and the checks Windows makes that the backend must satisfy (an IPv4
// interface row is written back with SitePrefixLength 0, a route exists once). One double at a
// time in a process: its table's functions are plain functions that find it through a global.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ip_helper.h"
#include "platform/ip.h"
#include "platform/route_table.h"

namespace platform::testing {

class IpHelperDouble {
 public:
  IpHelperDouble();
  ~IpHelperDouble();
  IpHelperDouble(const IpHelperDouble&) = delete;
  IpHelperDouble& operator=(const IpHelperDouble&) = delete;

  const win::IpHelper& table() const { return table_; }

  struct Adapter {
    int index = 0;
    uint64_t luid = 0;
    GUID guid{};
    bool connected = true;
    uint32_t metric = 0;
    int mtu = 1500;
    bool automaticMetric = true;
  };
  void addAdapter(const Adapter& a);
  Adapter adapter(int index) const;

  // Routes as the system would hold them, changed as if by someone else (announced too).
  void putRoute(const Route& r);
  void dropRoute(const Route& r);
  std::vector<Route> routes() const;
  std::vector<IpPrefix> addresses(int index) const;
  // The adapter's name servers and search list as last set; "<unset>" when never set.
  std::wstring nameServers(int index) const;
  std::wstring searchList(int index) const;
  // How many route changes were announced.
  int announced() const;
  // How many route-change registrations are live.
  int listening() const;

  // Everything kept, under one lock the table's functions take too.
  struct State;

 private:
  win::IpHelper table_{};
};

}  // namespace platform::testing
