// The adapter's side of a tunnel: addresses, the split routes, MTU, DNS and the firewall.
#include "tunnel_state.h"
#include "tunnel/tunnel.h"

namespace tunnel {

quarlo::Error iface(Tunnel& t, const Conf& conf, std::unique_ptr<platform::PacketFilter>& held) {
  std::vector<IpPrefix> v4;
  for (const auto& a : conf.Addresses)
    if (a.addr.v4()) v4.push_back(a);
  if (auto err = t.routes->setAddresses(t.luid, 4, v4)) return err.wrap("адрес: ");

  for (const auto& p : split(conf.Routes)) {
    platform::Route r{p, t.luid, IpAddress::zero(p.addr.family), 0};
    auto err = t.routes->addRoute(r);
    if (err && p.addr.v4()) return err.wrap("маршрут: ");
  }

  auto row = t.routes->ipv4Interface(t.luid);
  if (row.ok()) {
    row.value.metric = 0;
    row.value.mtu = conf.MTU;
    t.routes->setIpv4Interface(t.luid, row.value);
  }

  std::vector<IpAddress> dns4;
  for (const auto& d : conf.DNS)
    if (d.v4()) dns4.push_back(d);
  if (!dns4.empty()) {
    t.dns = platform::openDnsConfig();
    if (auto err = t.dns->set(t.luid, dns4)) return err.wrap("DNS: ");
    t.dnsSet = true;
  }

  bool routesAll = false;
  for (const auto& r : conf.Routes) routesAll = routesAll || (r.addr.v4() && r.bits == 0);
  if (routesAll) {
    t.filter = held ? std::move(held) : platform::openPacketFilter();
    platform::FilterPolicy policy{t.adapterName, t.luid, kDeviceMark, dns4};
    // A firewall that cannot be put up leaves the tunnel running without it, and without a
    // stale one from before either.
    if (!t.filter->enable(policy)) t.wall = true;
    else t.filter->disable();
  }
  return {};
}

}  // namespace tunnel
