// Routes, addresses and interface rows through the IP helper table. Adapters are named by
// index above and by LUID below; every row is looked up afresh, as the system may change them.
#include <algorithm>
#include <cstring>

#include "net_windows.h"
#include "route_watch_windows.h"
#include "win_text.h"

namespace platform {
namespace win {

SOCKADDR_INET toSockaddr(const IpAddress& a) {
  SOCKADDR_INET s{};
  if (a.v6()) {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.bytes.data(), 16);
  } else {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.bytes.data(), 4);
  }
  return s;
}

IpAddress fromSockaddr(const SOCKADDR_INET& s) {
  IpAddress a;
  if (s.si_family == AF_INET6) {
    a.family = 6;
    std::memcpy(a.bytes.data(), &s.Ipv6.sin6_addr, 16);
  } else if (s.si_family == AF_INET) {
    a.family = 4;
    std::memcpy(a.bytes.data(), &s.Ipv4.sin_addr, 4);
  }
  return a;
}

IP_ADDRESS_PREFIX toPrefix(const IpPrefix& p) {
  IP_ADDRESS_PREFIX out{};
  out.Prefix = toSockaddr(p.addr);
  out.PrefixLength = static_cast<UINT8>(p.bits);
  return out;
}

IpPrefix fromPrefix(const IP_ADDRESS_PREFIX& p) { return IpPrefix{fromSockaddr(p.Prefix), p.PrefixLength}; }

namespace {

using quarlo::Error;
using quarlo::Result;

constexpr DWORD kMissing = ERROR_CALL_NOT_IMPLEMENTED;

ADDRESS_FAMILY familyOf(int family) { return family == 6 ? AF_INET6 : AF_INET; }

// The rows of a table the IP helper allocated, freed when this goes.
template <class Table>
class MibTable {
 public:
  MibTable(const IpHelper& ip) : ip_(ip) {}
  ~MibTable() {
    if (table_ && ip_.freeMibTable) ip_.freeMibTable(table_);
  }
  Table** out() { return &table_; }
  Table* operator->() const { return table_; }

 private:
  const IpHelper& ip_;
  Table* table_ = nullptr;
};

class WinRouteTable final : public RouteTable {
 public:
  explicit WinRouteTable(const IpHelper& ip) : ip_(ip) {}

  Error setAddresses(int ifindex, int family, const std::vector<IpPrefix>& addrs) override {
    auto luid = luidOf(ifindex);
    if (!luid.ok()) return luid.error;
    if (!ip_.getUnicastIpAddressTable || !ip_.createUnicastIpAddressEntry || !ip_.deleteUnicastIpAddressEntry)
      return sysError("адреса адаптера", kMissing);
    MibTable<MIB_UNICASTIPADDRESS_TABLE> table(ip_);
    if (DWORD e = ip_.getUnicastIpAddressTable(familyOf(family), table.out())) return sysError("адреса адаптера", e);
    std::vector<IpPrefix> present;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
      if (row.InterfaceLuid.Value != luid.value.Value) continue;
      const IpPrefix have{fromSockaddr(row.Address), row.OnLinkPrefixLength};
      if (std::find(addrs.begin(), addrs.end(), have) != addrs.end()) {
        present.push_back(have);
        continue;
      }
      if (DWORD e = ip_.deleteUnicastIpAddressEntry(&row)) return sysError("адрес " + have.text(), e);
    }
    for (const IpPrefix& want : addrs) {
      if (std::find(present.begin(), present.end(), want) != present.end()) continue;
      MIB_UNICASTIPADDRESS_ROW row;
      initAddressRow(row);
      row.InterfaceLuid = luid.value;
      row.Address = toSockaddr(want.addr);
      row.OnLinkPrefixLength = static_cast<UINT8>(want.bits);
      if (DWORD e = ip_.createUnicastIpAddressEntry(&row); e && e != ERROR_OBJECT_ALREADY_EXISTS)
        return sysError("адрес " + want.text(), e);
    }
    return {};  // an adapter with addresses is up: Windows has no separate link switch
  }

  Error addRoute(const Route& r) override {
    auto row = rowOf(r);
    if (!row.ok()) return row.error;
    if (!ip_.createIpForwardEntry2) return sysError("маршрут " + r.dest.text(), kMissing);
    if (DWORD e = ip_.createIpForwardEntry2(&row.value)) return sysError("маршрут " + r.dest.text(), e);
    return {};
  }

  Error deleteRoute(const Route& r) override {
    auto row = rowOf(r);
    if (!row.ok()) return row.error;
    if (!ip_.deleteIpForwardEntry2) return sysError("маршрут " + r.dest.text(), kMissing);
    if (DWORD e = ip_.deleteIpForwardEntry2(&row.value)) return sysError("маршрут " + r.dest.text(), e);
    return {};
  }

  Result<bool> hasRoute(const Route& r) override {
    auto routes = routesOf(r.dest.addr.v6() ? 6 : 4);
    if (!routes.ok()) return routes.error;
    const IpAddress hop = r.nextHop.unset() ? IpAddress::zero(r.dest.addr.family) : r.nextHop;
    for (const Route& have : routes.value)
      if (have.ifindex == r.ifindex && have.dest == r.dest && have.nextHop == hop) return true;
    return false;
  }

  Result<std::vector<Route>> ipv4Routes() override { return routesOf(4); }

  Result<InterfaceRow> ipv4Interface(int ifindex) override {
    auto row = interfaceRow(ifindex);
    if (!row.ok()) return row.error;
    InterfaceRow out;
    out.connected = row.value.Connected;
    out.metric = row.value.Metric;
    out.mtu = static_cast<int>(row.value.NlMtu);
    return out;
  }

  Error setIpv4Interface(int ifindex, const InterfaceRow& want) override {
    auto row = interfaceRow(ifindex);
    if (!row.ok()) return row.error;
    if (!ip_.setIpInterfaceEntry) return sysError("параметры адаптера", kMissing);
    row.value.UseAutomaticMetric = FALSE;
    row.value.Metric = want.metric;
    row.value.NlMtu = static_cast<ULONG>(want.mtu);
    row.value.SitePrefixLength = 0;  // IPv4 rows are refused with any other value
    if (DWORD e = ip_.setIpInterfaceEntry(&row.value)) return sysError("параметры адаптера", e);
    return {};
  }

 private:
  Result<NET_LUID> luidOf(int ifindex) const {
    if (!ip_.convertInterfaceIndexToLuid) return sysError("адаптер", kMissing);
    NET_LUID luid{};
    if (DWORD e = ip_.convertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(ifindex), &luid))
      return sysError("адаптер " + std::to_string(ifindex), e);
    return luid;
  }

  Result<MIB_IPFORWARD_ROW2> rowOf(const Route& r) const {
    auto luid = luidOf(r.ifindex);
    if (!luid.ok()) return luid.error;
    MIB_IPFORWARD_ROW2 row;
    initRouteRow(row);
    row.InterfaceLuid = luid.value;
    row.DestinationPrefix = toPrefix(r.dest.masked());
    row.NextHop = toSockaddr(r.nextHop.unset() ? IpAddress::zero(r.dest.addr.family) : r.nextHop);
    row.Metric = r.metric;
    return row;
  }

  Result<std::vector<Route>> routesOf(int family) const {
    if (!ip_.getIpForwardTable2) return sysError("таблица маршрутов", kMissing);
    MibTable<MIB_IPFORWARD_TABLE2> table(ip_);
    if (DWORD e = ip_.getIpForwardTable2(familyOf(family), table.out())) return sysError("таблица маршрутов", e);
    std::vector<Route> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      Route r;
      r.dest = fromPrefix(row.DestinationPrefix);
      if (r.dest.addr.family != family) continue;
      r.ifindex = static_cast<int>(row.InterfaceIndex);
      if (ip_.convertInterfaceLuidToIndex) {
        NET_IFINDEX index = 0;
        if (ip_.convertInterfaceLuidToIndex(&row.InterfaceLuid, &index) == 0) r.ifindex = static_cast<int>(index);
      }
      r.nextHop = fromSockaddr(row.NextHop);
      if (r.nextHop.unset()) r.nextHop = IpAddress::zero(family);
      r.metric = row.Metric;
      out.push_back(r);
    }
    return out;
  }

  Result<MIB_IPINTERFACE_ROW> interfaceRow(int ifindex) const {
    auto luid = luidOf(ifindex);
    if (!luid.ok()) return luid.error;
    if (!ip_.getIpInterfaceEntry) return sysError("параметры адаптера", kMissing);
    MIB_IPINTERFACE_ROW row{};
    row.Family = AF_INET;
    row.InterfaceLuid = luid.value;
    if (DWORD e = ip_.getIpInterfaceEntry(&row)) return sysError("параметры адаптера", e);
    return row;
  }

  Result<std::unique_ptr<RouteChangeWatch>> watchDefaultRoute(std::function<void()> changed) override {
    auto w = DefaultRouteWatch::start(ip_, std::move(changed));
    if (!w.ok()) return w.error;
    return std::unique_ptr<RouteChangeWatch>(std::move(w.value));
  }

  const IpHelper& ip_;
};

}  // namespace

std::unique_ptr<RouteTable> routeTableOn(const IpHelper& ip) { return std::make_unique<WinRouteTable>(ip); }

}  // namespace win

std::unique_ptr<RouteTable> openRouteTable() { return win::routeTableOn(win::systemIpHelper()); }

}  // namespace platform
