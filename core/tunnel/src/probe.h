#pragma once
// The fallback channel's liveness: a plain HTTP request through the channel's own core,
// every 20 s, any HTTP answer counting.
#include <functional>
#include <string>

#include "proxy/instance.h"
#include "tunnel/watch.h"

namespace tunnel {

struct Tunnel;

struct Prober {
  proxy::Instance* core;
  std::string checkHost;  // "host" or "host:port"
  std::function<WallClock::time_point()> now;
};

// One GET of /generate_204 on the check host through the core; true when an HTTP response
// arrived before the deadline, whatever its status.
bool probeOnce(const Prober& p, proxy::Deadline deadline);

// Probes at once and then every 20 s until the tunnel's stop is raised; each success moves
// the tunnel's okAt.
void probe(const Prober& p, Tunnel& t);

}  // namespace tunnel
