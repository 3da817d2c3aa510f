// The route to the peer: pinned through the best physical default route, so the tunnel's own
// datagrams never enter the tunnel, and followed while the tunnel runs.
#include <algorithm>

#include "tunnel_state.h"

namespace tunnel {

// Ranks IPv4 default routes by route metric plus interface metric: 0 + 25 wins over 10 + 20. On a
// tie the table's order stands. An exclude of 0 excludes nothing, which is the case for the first
// pin, made before the adapter exists.
quarlo::Result<Candidate> bestDefault(platform::RouteTable& routes, int exclude) {
  auto table = routes.ipv4Routes();
  if (!table.ok()) return table.error;
  std::vector<Candidate> cands;
  for (const auto& r : table.value) {
    if (r.dest.bits != 0 || (exclude != 0 && r.ifindex == exclude)) continue;
    Candidate c{r.ifindex, r.nextHop, r.metric};
    auto row = routes.ipv4Interface(r.ifindex);
    // An interface whose row cannot be read stays a candidate on its route metric alone.
    if (row.ok()) {
      if (!row.value.connected) continue;
      c.metric += row.value.metric;
    }
    cands.push_back(c);
  }
  if (cands.empty()) return quarlo::Error(kErrNoDefault);
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.metric < b.metric; });
  return cands.front();
}

// Needs t.host set. The mutex covers both the comparison and the change, since close() removes the
// same route.
quarlo::Error pinRoute(Tunnel& t) {
  auto best = bestDefault(*t.routes, t.luid);
  if (!best.ok()) return best.error;
  std::lock_guard lock(t.mu);
  const IpPrefix host = *t.host;
  // An unchanged choice still has its route looked up, so one deleted from outside is put back.
  if (t.phys != 0 && best.value.ifindex == t.phys && best.value.hop == t.hop) {
    auto has = t.routes->hasRoute({host, t.phys, t.hop, 0});
    if (has.ok() && has.value) return {};
  }
  if (t.phys != 0) t.routes->deleteRoute({host, t.phys, t.hop, 0});
  platform::Route next{host, best.value.ifindex, best.value.hop, 0};
  t.routes->deleteRoute(next);
  if (auto err = t.routes->addRoute(next)) {
    // Zero means no pin is held, so close() deletes nothing and the next round adds afresh.
    t.phys = 0;
    t.hop = IpAddress::zero(4);
    return err;
  }
  t.phys = best.value.ifindex;
  t.hop = best.value.hop;
  return {};
}

quarlo::Error pin(Tunnel& t, const IpAddress& addr) {
  // An IPv6 server leaves host empty, and follow() then returns at once.
  if (!addr.v4()) return {};
  t.host = IpPrefix{addr, 32};
  if (auto err = pinRoute(t)) return err.wrap("нет подключения к интернету: ");
  return {};
}

void follow(std::shared_ptr<Tunnel> t) {
  if (!t->host) return;
  const auto& stop = *t->watch.stop;
  // Where the system tells of a default-route change, the pin moves at once. The poll stays:
  // it catches what the notice leaves out (a carrier or an interface metric) and runs alone
  // where nothing is told. The watch ends with this thread, before close() takes the pin away.
  Tunnel* raw = t.get();
  auto told = t->routes->watchDefaultRoute([raw] {
    try {
      pinRoute(*raw);
    } catch (...) {
      // The poll tries again.
    }
  });
  while (!stop.waitFor(kFollowPeriod)) {
    try {
      pinRoute(*t);
    } catch (...) {
      // The next round tries again.
    }
  }
}

}  // namespace tunnel
