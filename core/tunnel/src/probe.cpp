#include "probe.h"

#include <charconv>

#include "probe_answer.h"
#include "tunnel/conf.h"
#include "tunnel/fallback.h"
#include "tunnel_state.h"

namespace tunnel {
namespace {

proxy::Destination destinationOf(const std::string& checkHost) {
  proxy::Destination d;
  HostPort hp = splitHostPort(checkHost);
  std::string host = hp.ok ? hp.host : checkHost;
  int port = 80;
  // Text that does not begin with a number leaves port at 80.
  if (hp.ok) std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  auto addr = platform::parseAddress(host);
  if (addr.ok()) d.addr = addr.value;
  else d.host = host;
  d.port = uint16_t(port);
  return d;
}

}  // namespace

bool probeOnce(const Prober& p, proxy::Deadline deadline) {
  const proxy::Destination dest = destinationOf(p.checkHost);
  auto conn = p.core->dial(dest, deadline);
  if (!conn.ok()) return false;
  const std::string request = "GET /generate_204 HTTP/1.1\r\nHost: " + p.checkHost +
                              "\r\nUser-Agent: quarlo\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (conn.value->write(request.data(), request.size(), deadline)) return false;
  return readProbeAnswer(*conn.value, deadline);
}

void probe(const Prober& p, Tunnel& t) {
  // upFallback sets the stop signal before it starts this thread, and close() joins the thread, so
  // the reference stays valid.
  const StopSignal& stop = *t.watch.stop;
  do {
    if (probeOnce(p, std::chrono::steady_clock::now() + kProbeTimeout)) {
      // Locked only after the request is over, so a slow probe does not hold up Stats or pinRoute.
      std::lock_guard lock(t.mu);
      t.okAt = p.now();
    }
  } while (!stop.waitFor(kProbePeriod));
}

}  // namespace tunnel
