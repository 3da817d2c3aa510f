// The route table against a real kernel, inside a network namespace the test makes.
#include "platform/route_table.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "../testing/netns.h"
#include "../testing/test_support.h"

namespace platform {
namespace {

using testing::Netns;

IpAddress ip(const char* s) { return parseAddress(s).value; }
IpPrefix pfx(const char* s) { return parsePrefix(s).value; }

// Members are built in declaration order: the namespace, then the entry into it, then the table.
// Opening rt_ before entered_ would open it before the test has entered the namespace.
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(entered_.ok());
    // Two links with a carrier: each a veth pair whose far end is up in the same namespace.
    ASSERT_EQ(testing::sh("ip link add a0 type veth peer name a0p && ip link add a1 type veth peer name a1p"), 0);
    // Only the far ends are raised here. a0 and a1 stay down, so the address test can see
    // setAddresses raise a link, and the default route test raises both itself.
    ASSERT_EQ(testing::sh("ip link set a0p up && ip link set a1p up"), 0);
    // if_nametoindex returns 0 for an unknown name, which is why the checks below ask for more
    // than 0.
    a0_ = static_cast<int>(if_nametoindex("a0"));
    a1_ = static_cast<int>(if_nametoindex("a1"));
    ASSERT_GT(a0_, 0);
    ASSERT_GT(a1_, 0);
  }
  Netns ns_{"qrt"};
  testing::Entered entered_{ns_};
  std::unique_ptr<RouteTable> rt_ = openRouteTable();
  int a0_ = 0, a1_ = 0;
};

TEST_F(RouteTableTest, AddressesReplaceEarlierOnesAndBringTheLinkUp) {
  // The returned error converts to true on failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(rt_->setAddresses(a0_, 4, {pfx("10.1.0.2/24"), pfx("10.1.1.2/32")}));
  std::string shown = testing::shOut("ip -4 -o addr show dev a0");
  EXPECT_NE(shown.find("10.1.0.2/24"), std::string::npos) << shown;
  EXPECT_NE(shown.find("10.1.1.2/32"), std::string::npos) << shown;
  // ip prints flags as a list such as <BROADCAST,MULTICAST,UP,LOWER_UP>. The leading comma keeps
  // LOWER_UP, which tells of the carrier, from matching.
  EXPECT_NE(testing::shOut("ip -o link show dev a0").find(",UP"), std::string::npos);

  ASSERT_FALSE(rt_->setAddresses(a0_, 4, {pfx("10.1.0.3/24")}));
  shown = testing::shOut("ip -4 -o addr show dev a0");
  EXPECT_EQ(shown.find("10.1.0.2"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("10.1.1.2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("10.1.0.3/24"), std::string::npos) << shown;
}

TEST_F(RouteTableTest, RoutesOnTheLinkAndThroughAGateway) {
  ASSERT_FALSE(rt_->setAddresses(a0_, 4, {pfx("10.1.0.2/24")}));
  // A zero next hop means the destination is directly on the link, so the listing below shows this
  // route with a device and no "via".
  Route half{pfx("0.0.0.0/1"), a0_, IpAddress::zero(4), 0};
  Route host{pfx("198.51.100.7/32"), a0_, ip("10.1.0.1"), 0};
  Route v6{pfx("8000::/1"), a0_, IpAddress::zero(6), 0};
  for (const Route* r : {&half, &host, &v6}) {
    EXPECT_FALSE(rt_->hasRoute(*r).value);
    auto err = rt_->addRoute(*r);
    ASSERT_FALSE(err) << r->dest.text() << ": " << err.text;
    EXPECT_TRUE(rt_->hasRoute(*r).value) << r->dest.text();
  }
  // half is still in the table from the loop above, so this add has to return an error.
  EXPECT_TRUE(rt_->addRoute(half)) << "a second identical route is refused";
  std::string shown = testing::shOut("ip route show");
  EXPECT_NE(shown.find("0.0.0.0/1 dev a0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("198.51.100.7 via 10.1.0.1 dev a0"), std::string::npos) << shown;
  EXPECT_NE(testing::shOut("ip -6 route show").find("8000::/1 dev a0"), std::string::npos);
  // The same destination through another next hop is a different route.
  EXPECT_FALSE(rt_->hasRoute({pfx("198.51.100.7/32"), a0_, ip("10.1.0.9"), 0}).value);

  for (const Route* r : {&half, &host, &v6}) {
    ASSERT_FALSE(rt_->deleteRoute(*r)) << r->dest.text();
    EXPECT_FALSE(rt_->hasRoute(*r).value) << r->dest.text();
  }
  EXPECT_TRUE(rt_->deleteRoute(host)) << "deleting a missing route is an error";
}

TEST_F(RouteTableTest, ReadsDefaultRoutesWithMetricsAndTheLinkState) {
  // Two default routes can stand side by side because their metrics differ. With equal metrics the
  // kernel would refuse the second as already existing.
  ASSERT_EQ(testing::sh("ip addr add 10.2.0.2/24 dev a0 && ip link set a0 up && "
                        "ip addr add 10.3.0.2/24 dev a1 && ip link set a1 up && "
                        "ip route add default via 10.2.0.1 dev a0 metric 100 && "
                        "ip route add default via 10.3.0.1 dev a1 metric 50"),
            0);
  auto routes = rt_->ipv4Routes();
  ASSERT_TRUE(routes.ok()) << routes.error.text;
  int found = 0;
  for (const auto& r : routes.value) {
    // A prefix length of 0 marks a default route. This skips others, such as the /24 routes the
    // kernel adds for the two addresses.
    if (r.dest.bits != 0) continue;
    ++found;
    if (r.ifindex == a0_) {
      EXPECT_EQ(r.nextHop, ip("10.2.0.1"));
      EXPECT_EQ(r.metric, 100u);
    } else {
      EXPECT_EQ(r.ifindex, a1_);
      EXPECT_EQ(r.nextHop, ip("10.3.0.1"));
      EXPECT_EQ(r.metric, 50u);
    }
  }
  // The count catches a missing default route, which the loop alone would pass over without a
  // failed check.
  EXPECT_EQ(found, 2);

  // The only default route, over two next hops: it reads as its first hop.
  ASSERT_EQ(testing::sh("ip route del default via 10.2.0.1 && ip route del default via 10.3.0.1 && "
                        "ip route add default metric 70 nexthop via 10.3.0.1 dev a1 nexthop via 10.2.0.1 dev a0"),
            0);
  routes = rt_->ipv4Routes();
  ASSERT_TRUE(routes.ok()) << routes.error.text;
  std::vector<Route> defaults;
  for (const auto& r : routes.value)
    if (r.dest.bits == 0) defaults.push_back(r);
  ASSERT_EQ(defaults.size(), 1u) << testing::shOut("ip route show");
  EXPECT_EQ(defaults[0].ifindex, a1_);
  EXPECT_EQ(defaults[0].nextHop, ip("10.3.0.1"));
  EXPECT_EQ(defaults[0].metric, 70u);

  auto row = rt_->ipv4Interface(a1_);
  ASSERT_TRUE(row.ok()) << row.error.text;
  EXPECT_TRUE(row.value.connected);
  EXPECT_EQ(row.value.mtu, 1500);
  // Losing the carrier (the far end goes down) leaves the link up but not connected.
  ASSERT_EQ(testing::sh("ip link set a1p down"), 0);
  // The kernel reports the carrier change a moment later, longer on a busy machine.
  EXPECT_TRUE(testing::eventually(std::chrono::seconds(5), [&] { return !rt_->ipv4Interface(a1_).value.connected; }))
      << "still connected after the far end went down";
  // An index that no link has must give an error, not an empty row.
  EXPECT_FALSE(rt_->ipv4Interface(9999).ok());

  // The row read earlier goes back with only its MTU changed, and a fresh read shows that the
  // kernel took the new value.
  row.value.mtu = 1300;
  ASSERT_FALSE(rt_->setIpv4Interface(a1_, row.value));
  EXPECT_EQ(rt_->ipv4Interface(a1_).value.mtu, 1300);
}

}  // namespace
}  // namespace platform
