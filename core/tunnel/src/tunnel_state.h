#pragma once
// One bring-up's record and the steps that act on it; private to the module.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "platform/dns_config.h"
#include "platform/packet_filter.h"
#include "platform/route_table.h"
#include "proxy/instance.h"
#include "tunnel/conf.h"
#include "tunnel/watch.h"
#include "wg/device.h"

namespace tunnel {

struct Tunnel {
  Watch watch;  // its stop signal ends every thread beside the tunnel
  std::thread follower;
  std::thread prober;  // the fallback channel's probe
  std::unique_ptr<proxy::Instance> inst;  // the fallback channel's core: its presence marks a fallback tunnel
  bool alt = false;     // the fallback channel runs its alternative transport
  std::unique_ptr<wg::Device> dev;
  std::shared_mutex devMu;  // close against a status read still using the device
  bool devClosed = false;
  WallClock::time_point since;
  int luid = 0;  // the adapter's interface index
  std::string adapterName;

  std::mutex mu;  // phys, host, hop, okAt
  WallClock::time_point okAt{};  // the last successful probe
  int phys = 0;
  std::optional<IpPrefix> host;
  IpAddress hop;

  bool wall = false;
  bool dnsSet = false;
  std::unique_ptr<platform::RouteTable> routes = platform::openRouteTable();
  std::unique_ptr<platform::DnsConfig> dns;
  std::unique_ptr<platform::PacketFilter> filter;
};

struct Candidate {
  int ifindex = 0;
  IpAddress hop;
  uint32_t metric = 0;
};

quarlo::Result<Candidate> bestDefault(platform::RouteTable& routes, int exclude);
quarlo::Error pinRoute(Tunnel& t);
quarlo::Error pin(Tunnel& t, const IpAddress& addr);
void follow(std::shared_ptr<Tunnel> t);
// held: a firewall still on from before, which this tunnel's replaces rather than adds to.
quarlo::Error iface(Tunnel& t, const Conf& conf, std::unique_ptr<platform::PacketFilter>& held);
void close(Tunnel& t);
// Takes the firewall out of the tunnel still on, so close() leaves it in place.
std::unique_ptr<platform::PacketFilter> releaseFirewall(Tunnel& t);

inline constexpr std::chrono::seconds kFollowPeriod{5};
inline constexpr const char* kErrNoDefault = "нет маршрута по умолчанию";

}  // namespace tunnel
