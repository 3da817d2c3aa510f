// The route table over rtnetlink. Routes live in the main table; "metric" is the route
// priority. Linux has no per-interface metric, so an interface row reports 0 and writing
// it changes only the MTU.
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "netlink.h"
#include "platform/leftovers.h"
#include "platform/route_table.h"

namespace platform {
namespace {

using netlink::Request;

// The routes this service adds carry a protocol number of their own ("proto 81" in the route
// command's words), so a later run finds what a killed one left, and a delete never takes an
// identical route someone else added.
constexpr unsigned char kOwnProtocol = 81;

// Only 4 selects IPv4; every other value is taken as IPv6, so callers must pass 4 or 6. The
// reverse mapping gives 0 for a foreign family, which matches neither and drops out of the dumps
// below.
int afOf(int family) { return family == 4 ? AF_INET : AF_INET6; }
int familyOf(int af) { return af == AF_INET ? 4 : af == AF_INET6 ? 6 : 0; }

// A payload shorter than the address (4 bytes for IPv4, 16 for IPv6) leaves the family's zero
// address, so the copy stays inside the attribute.
IpAddress fromAttr(const nlattr* a, int family) {
  IpAddress ip = IpAddress::zero(family);
  size_t len = family == 4 ? 4 : 16;
  if (mnl_attr_get_payload_len(a) >= len) std::memcpy(ip.bytes.data(), mnl_attr_get_payload(a), len);
  return ip;
}

void putRoute(Request& req, const Route& r) {
  auto* rtm = req.body<rtmsg>();
  int family = r.dest.addr.family;
  rtm->rtm_family = static_cast<unsigned char>(afOf(family));
  rtm->rtm_dst_len = static_cast<unsigned char>(r.dest.bits);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = kOwnProtocol;
  rtm->rtm_type = RTN_UNICAST;
  bool onLink = r.nextHop.unset() || r.nextHop == IpAddress::zero(family);
  rtm->rtm_scope = onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  size_t len = family == 4 ? 4 : 16;
  mnl_attr_put(req.header(), RTA_DST, len, r.dest.addr.bytes.data());
  mnl_attr_put_u32(req.header(), RTA_OIF, static_cast<uint32_t>(r.ifindex));
  if (!onLink) mnl_attr_put(req.header(), RTA_GATEWAY, len, r.nextHop.bytes.data());
  mnl_attr_put_u32(req.header(), RTA_PRIORITY, r.metric);
}

// A route over several next hops names no single adapter; its first hop stands for it, the
// one the kernel lists first.
void firstHop(const nlattr* multipath, int family, Route& r) {
  const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(multipath));
  const size_t len = mnl_attr_get_payload_len(multipath);
  // The size test comes first because RTNH_OK itself reads rtnh_len from the header. On a
  // malformed list the route keeps ifindex 0, and routes() then drops it.
  if (len < sizeof(rtnexthop) || !RTNH_OK(hop, static_cast<int>(len))) return;
  r.ifindex = hop->rtnh_ifindex;
  const char* at = reinterpret_cast<const char*>(RTNH_DATA(hop));
  // The hop's own length bounds the walk, not the whole payload, so a gateway belonging to the
  // second hop is not taken for the first one's.
  const char* end = reinterpret_cast<const char*>(hop) + hop->rtnh_len;
  while (at + sizeof(nlattr) <= end) {
    const auto* a = reinterpret_cast<const nlattr*>(at);
    // A length below the header size would stop the walk from advancing, and one past the end
    // would read outside the hop.
    if (a->nla_len < sizeof(nlattr) || at + a->nla_len > end) break;
    if (mnl_attr_get_type(a) == RTA_GATEWAY) r.nextHop = fromAttr(a, family);
    // Attributes start on 4-byte boundaries: a length of 8 advances by 8, a length of 10 by 12.
    at += NLA_ALIGN(a->nla_len);
  }
}

quarlo::Result<std::vector<Route>> routes(int family) {
  Request req(RTM_GETROUTE, 0);
  auto* rtm = req.body<rtmsg>();
  rtm->rtm_family = static_cast<unsigned char>(afOf(family));
  std::vector<Route> out;
  auto err = netlink::dump(req, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return;
    const auto* m = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    // The family is tested again on each reply, and only unicast routes pass, so local, broadcast
    // and blackhole entries are not reported.
    if (familyOf(m->rtm_family) != family || m->rtm_type != RTN_UNICAST) return;
    // The header field is one byte wide. A table number above 255 arrives in RTA_TABLE, which
    // overrides this value when present.
    uint32_t table = m->rtm_table;
    Route r;
    r.dest = {IpAddress::zero(family), m->rtm_dst_len};
    r.nextHop = IpAddress::zero(family);
    netlink::forEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case RTA_DST: r.dest.addr = fromAttr(a, family); break;
        case RTA_GATEWAY: r.nextHop = fromAttr(a, family); break;
        case RTA_OIF: r.ifindex = static_cast<int>(mnl_attr_get_u32(a)); break;
        case RTA_PRIORITY: r.metric = mnl_attr_get_u32(a); break;
        case RTA_TABLE: table = mnl_attr_get_u32(a); break;
        case RTA_MULTIPATH: firstHop(a, family, r); break;
        default: break;
      }
    });
    // Tested only after all attributes are read, since the table and the link may come from any of
    // them. A route that names no link is left out.
    if (table == RT_TABLE_MAIN && r.ifindex != 0) out.push_back(r);
  });
  if (err) return err;
  return out;
}

quarlo::Result<std::vector<IpPrefix>> addresses(int ifindex, int family) {
  Request req(RTM_GETADDR, 0);
  auto* ifa = req.body<ifaddrmsg>();
  ifa->ifa_family = static_cast<unsigned char>(afOf(family));
  std::vector<IpPrefix> out;
  auto err = netlink::dump(req, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    const auto* m = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (static_cast<int>(m->ifa_index) != ifindex || familyOf(m->ifa_family) != family) return;
    // IPv4 names the address IFA_LOCAL; IPv6 only IFA_ADDRESS.
    IpAddress addr;
    netlink::forEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* a) {
      // IFA_LOCAL wins in either order: it overwrites an earlier IFA_ADDRESS, and a later
      // IFA_ADDRESS finds addr already set. On a point-to-point link IFA_ADDRESS is the peer's
      // address, not ours.
      if (mnl_attr_get_type(a) == IFA_LOCAL || (addr.unset() && mnl_attr_get_type(a) == IFA_ADDRESS))
        addr = fromAttr(a, family);
    });
    if (!addr.unset()) out.push_back({addr, m->ifa_prefixlen});
  });
  if (err) return err;
  return out;
}

quarlo::Error changeAddress(uint16_t type, uint16_t flags, int ifindex, const IpPrefix& p) {
  Request req(type, flags);
  auto* ifa = req.body<ifaddrmsg>();
  ifa->ifa_family = static_cast<unsigned char>(afOf(p.addr.family));
  ifa->ifa_prefixlen = static_cast<unsigned char>(p.bits);
  ifa->ifa_index = static_cast<unsigned>(ifindex);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  size_t len = p.addr.v4() ? 4 : 16;
  // Both attributes carry the same address, which means an address without a separate peer.
  mnl_attr_put(req.header(), IFA_LOCAL, len, p.addr.bytes.data());
  mnl_attr_put(req.header(), IFA_ADDRESS, len, p.addr.bytes.data());
  return netlink::change(req);
}

// Each part is optional: without up the link's flags stay as they are, and an mtu of 0 or less
// leaves the MTU alone.
quarlo::Error setLink(int ifindex, bool up, int mtu) {
  Request req(RTM_NEWLINK, 0);
  auto* ifi = req.body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  if (up) {
    ifi->ifi_flags = IFF_UP;
    // The change mask limits the request to IFF_UP, so the link's other flags keep their values.
    ifi->ifi_change = IFF_UP;
  }
  if (mtu > 0) mnl_attr_put_u32(req.header(), IFLA_MTU, static_cast<uint32_t>(mtu));
  return netlink::change(req);
}

class RtnetlinkRouteTable : public RouteTable {
 public:
  // Brings the link's addresses of one family to the wanted list: stale ones are deleted first,
  // then every wanted one is written, then the link is set up, even for an empty list. The first
  // error ends the work with earlier changes in place; a repeated call starts again from what the
  // kernel reports.
  quarlo::Error setAddresses(int ifindex, int family, const std::vector<IpPrefix>& want) override {
    auto have = addresses(ifindex, family);
    if (!have.ok()) return have.error;
    for (const auto& p : have.value) {
      bool kept = false;
      for (const auto& w : want) kept = kept || (w.addr == p.addr && w.bits == p.bits);
      // IPv6 link-local addresses belong to the link itself, not to the configuration.
      bool linkLocal = p.addr.v6() && p.addr.bytes[0] == 0xfe && (p.addr.bytes[1] & 0xc0) == 0x80;
      if (!kept && !linkLocal) {
        if (auto e = changeAddress(RTM_DELADDR, 0, ifindex, p)) return e;
      }
    }
    for (const auto& w : want) {
      if (w.addr.family != family) continue;
      // Addresses that were kept are written again as well; NLM_F_REPLACE lets that succeed
      // instead of failing as a duplicate.
      if (auto e = changeAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, ifindex, w)) return e;
    }
    return setLink(ifindex, true, 0);
  }

  quarlo::Error addRoute(const Route& r) override {
    // Not exclusive: beside a route of the same prefix and metric on another link the new one
    // goes first and wins, as a tunnel's route wins on Windows where each link keeps its own.
    // The very same route twice is still refused.
    Request req(RTM_NEWROUTE, NLM_F_CREATE);
    putRoute(req, r);
    return netlink::change(req);
  }

  quarlo::Error deleteRoute(const Route& r) override {
    Request req(RTM_DELROUTE, 0);
    putRoute(req, r);
    // Like the route command: a delete matches the route whatever scope the kernel gave it.
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_get_payload(req.header()));
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
    return netlink::change(req);
  }

  // The metric is not compared: a route with the same prefix, link and next hop counts as present
  // whatever its priority.
  quarlo::Result<bool> hasRoute(const Route& want) override {
    auto all = routes(want.dest.addr.family);
    if (!all.ok()) return all.error;
    // routes() reports a missing gateway as the zero address, so an unset hop must take that form
    // or an on-link route would never match.
    IpAddress hop = want.nextHop.unset() ? IpAddress::zero(want.dest.addr.family) : want.nextHop;
    for (const auto& r : all.value)
      if (r.dest == want.dest && r.ifindex == want.ifindex && r.nextHop == hop) return true;
    return false;
  }

  quarlo::Result<std::vector<Route>> ipv4Routes() override { return routes(4); }

  quarlo::Result<InterfaceRow> ipv4Interface(int ifindex) override {
    InterfaceRow row;
    bool found = false;
    Request req(RTM_GETLINK, 0);
    req.body<ifinfomsg>()->ifi_family = AF_UNSPEC;
    auto err = netlink::dump(req, [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type != RTM_NEWLINK) return;
      const auto* m = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
      if (m->ifi_index != ifindex) return;
      found = true;
      // IFF_UP is the administrative switch and IFF_RUNNING the operational state; an enabled link
      // without a carrier is not connected.
      row.connected = (m->ifi_flags & IFF_UP) && (m->ifi_flags & IFF_RUNNING);
      netlink::forEachAttr(nlh, sizeof(ifinfomsg), [&](const nlattr* a) {
        if (mnl_attr_get_type(a) == IFLA_MTU) row.mtu = static_cast<int>(mnl_attr_get_u32(a));
      });
    });
    if (err) return err;
    if (!found) return quarlo::Error("нет интерфейса " + std::to_string(ifindex));
    return row;
  }

  quarlo::Error setIpv4Interface(int ifindex, const InterfaceRow& row) override {
    return setLink(ifindex, false, row.mtu);
  }
};

}  // namespace

std::unique_ptr<RouteTable> openRouteTable() { return std::make_unique<RtnetlinkRouteTable>(); }

void removeLeftoverRoutes() {
  for (int family : {4, 6}) {
    std::vector<Route> ours;
    Request req(RTM_GETROUTE, 0);
    req.body<rtmsg>()->rtm_family = static_cast<unsigned char>(afOf(family));
    netlink::dump(req, [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type != RTM_NEWROUTE) return;
      const auto* m = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
      if (m->rtm_protocol != kOwnProtocol || familyOf(m->rtm_family) != family) return;
      Route r;
      r.dest = {IpAddress::zero(family), m->rtm_dst_len};
      r.nextHop = IpAddress::zero(family);
      uint32_t table = m->rtm_table;
      netlink::forEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
          case RTA_DST: r.dest.addr = fromAttr(a, family); break;
          case RTA_GATEWAY: r.nextHop = fromAttr(a, family); break;
          case RTA_OIF: r.ifindex = static_cast<int>(mnl_attr_get_u32(a)); break;
          case RTA_PRIORITY: r.metric = mnl_attr_get_u32(a); break;
          case RTA_TABLE: table = mnl_attr_get_u32(a); break;
          default: break;
        }
      });
      if (table == RT_TABLE_MAIN && r.ifindex != 0) ours.push_back(r);
    });
    for (const auto& r : ours) {
      Request del(RTM_DELROUTE, 0);
      putRoute(del, r);
      static_cast<rtmsg*>(mnl_nlmsg_get_payload(del.header()))->rtm_scope = RT_SCOPE_NOWHERE;
      netlink::change(del);
    }
  }
}

}  // namespace platform
