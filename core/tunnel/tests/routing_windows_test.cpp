// The tunnel's host route to the peer on the Windows backend, over the IP helper double: pinned
// through the best default route by route and interface metric, and moved when a default-route
// change is announced (the notification driving the same step the 5 s follow runs), both by
// hand and by the follower the module starts beside a running tunnel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ip_helper_double.h"
#include "net_windows.h"
#include "route_watch_windows.h"
#include "tunnel_state.h"

namespace tunnel {
namespace {

using platform::IpAddress;
using platform::IpPrefix;
using platform::Route;

IpAddress addr(const char* text) { return platform::parseAddress(text).value; }
IpPrefix prefix(const char* text) { return platform::parsePrefix(text).value; }

constexpr int kWired = 3, kWifi = 4, kTunnel = 7;

TEST(RoutingWindows, TheHostRouteFollowsTheBestDefaultRoute) {
  platform::testing::IpHelperDouble ip;
  ip.addAdapter({kWired, 0x3000, GUID{0x33, 0, 0, {}}, true, 25, 1500});
  ip.addAdapter({kWifi, 0x4000, GUID{0x44, 0, 0, {}}, true, 35, 1500});
  ip.addAdapter({kTunnel, 0x7000, GUID{0x77, 0, 0, {}}, true, 0, 1420});
  const Route wired{prefix("0.0.0.0/0"), kWired, addr("192.168.1.1"), 10};
  const Route wifi{prefix("0.0.0.0/0"), kWifi, addr("192.168.2.1"), 10};
  const Route tunnelDefault{prefix("0.0.0.0/0"), kTunnel, addr("0.0.0.0"), 0};
  ip.putRoute(wired);
  ip.putRoute(wifi);

  Tunnel t;
  t.routes = platform::win::routeTableOn(ip.table());
  t.luid = kTunnel;
  ASSERT_FALSE(pin(t, addr("198.51.100.7")));
  const Route viaWired{prefix("198.51.100.7/32"), kWired, addr("192.168.1.1"), 0};
  const Route viaWifi{prefix("198.51.100.7/32"), kWifi, addr("192.168.2.1"), 0};
  EXPECT_TRUE(t.routes->hasRoute(viaWired).value) << "10 + 25 beats 10 + 35";
  // The tunnel's own default route (metric 0) never carries the route to the peer.
  ip.putRoute(tunnelDefault);
  ASSERT_FALSE(pinRoute(t));
  EXPECT_TRUE(t.routes->hasRoute(viaWired).value);

  // The cable goes: the change is told, the host route moves to the Wi-Fi at once.
  std::atomic<int> moved{0};
  auto watch = platform::win::DefaultRouteWatch::start(ip.table(), [&] {
    if (!pinRoute(t)) ++moved;
  });
  ASSERT_TRUE(watch.ok()) << watch.error.text;
  ip.dropRoute(wired);
  EXPECT_GE(moved, 1);
  EXPECT_TRUE(t.routes->hasRoute(viaWifi).value);
  EXPECT_FALSE(t.routes->hasRoute(viaWired).value) << "the old host route went";
  // And back when the cable returns.
  ip.putRoute(wired);
  EXPECT_TRUE(t.routes->hasRoute(viaWired).value);
  EXPECT_FALSE(t.routes->hasRoute(viaWifi).value);

  // No physical default route left: the pin says so.
  watch.value.reset();
  ip.dropRoute(wired);
  ip.dropRoute(wifi);
  EXPECT_EQ(pinRoute(t).text, kErrNoDefault);
}

// The follower a tunnel runs: it registers for the change notice itself, the pin moves on the
// notice (not on the 5 s poll), and taking the tunnel down ends the registration and the pin.
TEST(RoutingWindows, TheTunnelsFollowerMovesThePinOnTheNotice) {
  platform::testing::IpHelperDouble ip;
  ip.addAdapter({kWired, 0x3000, GUID{0x33, 0, 0, {}}, true, 25, 1500});
  ip.addAdapter({kWifi, 0x4000, GUID{0x44, 0, 0, {}}, true, 35, 1500});
  ip.addAdapter({kTunnel, 0x7000, GUID{0x77, 0, 0, {}}, true, 0, 1420});
  const Route wired{prefix("0.0.0.0/0"), kWired, addr("192.168.1.1"), 10};
  const Route wifi{prefix("0.0.0.0/0"), kWifi, addr("192.168.2.1"), 10};
  const Route viaWired{prefix("198.51.100.7/32"), kWired, addr("192.168.1.1"), 0};
  const Route viaWifi{prefix("198.51.100.7/32"), kWifi, addr("192.168.2.1"), 0};
  ip.putRoute(wired);
  ip.putRoute(wifi);

  auto t = std::make_shared<Tunnel>();
  t->routes = platform::win::routeTableOn(ip.table());
  t->luid = kTunnel;
  t->watch.stop = std::make_shared<StopSignal>();
  ASSERT_FALSE(pin(*t, addr("198.51.100.7")));
  ASSERT_TRUE(t->routes->hasRoute(viaWired).value);

  t->follower = std::thread([t] { follow(t); });
  // A wait for the registration, not a time limit on it.
  for (int i = 0; i < 2000 && ip.listening() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ip.listening(), 1) << "the follower registers for the default-route notice";

  // The double tells on the changing thread: the pin has moved when dropRoute returns, long
  // before the first poll.
  ip.dropRoute(wired);
  EXPECT_TRUE(t->routes->hasRoute(viaWifi).value);
  EXPECT_FALSE(t->routes->hasRoute(viaWired).value) << "the old host route went";
  ip.putRoute(wired);
  EXPECT_TRUE(t->routes->hasRoute(viaWired).value);
  EXPECT_FALSE(t->routes->hasRoute(viaWifi).value);

  // Take-down: the registration ends with the follower, the pin goes, and a later change
  // puts nothing back.
  close(*t);
  EXPECT_EQ(ip.listening(), 0);
  EXPECT_FALSE(t->routes->hasRoute(viaWired).value);
  ip.dropRoute(wired);
  EXPECT_FALSE(t->routes->hasRoute(viaWifi).value) << "no pin after take-down";
}

}  // namespace
}  // namespace tunnel
