// Routes, addresses, interface rows, DNS servers and the adapter lookup of the Windows backend:
// against the in-memory IP helper (Wine has most of it missing or pretending), and the calls
// Wine does implement for real.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "adapter_lookup_windows.h"
#include "ip_helper_double.h"
#include "net_windows.h"
#include "platform/adapter_lookup.h"
#include "platform/dns_lookup.h"
#include "route_watch_windows.h"
#include "test_support.h"
#include "win_text.h"

namespace {

using platform::IpAddress;
using platform::IpPrefix;
using platform::Route;
using platform::testing::IpHelperDouble;

// The parse error is dropped, so these two are only for literals known to be well formed.
IpAddress addr(const char* text) { return platform::parseAddress(text).value; }
IpPrefix prefix(const char* text) { return platform::parsePrefix(text).value; }

// Interface indexes of the fixture's adapters. The tests use 99 for an index that no adapter has.
constexpr int kTunnel = 7, kWired = 3, kWifi = 4;

// Each test gets a fresh fixture, with three adapters and no routes, addresses or DNS settings.
// The route table works through the double's functions, so ip_ is declared first: members are
// destroyed in reverse order, and routes_ goes while the double still exists.
class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values follow the order of Adapter's fields: index, LUID, GUID, connected, metric, MTU.
    // The last field, automaticMetric, is left out and stays true, which the interface row test
    // relies on.
    ip_.addAdapter({kWired, 0x3000, GUID{0x33, 0, 0, {}}, true, 25, 1500});
    ip_.addAdapter({kWifi, 0x4000, GUID{0x44, 0, 0, {}}, true, 35, 1500});
    ip_.addAdapter({kTunnel, 0x7000, GUID{0x77, 0, 0, {}}, true, 5, 1500});
    routes_ = platform::win::routeTableOn(ip_.table());
  }
  IpHelperDouble ip_;
  std::unique_ptr<platform::RouteTable> routes_;
};

TEST_F(Net, RoutesAreAddedFoundListedAndDeletedByAdapterDestinationAndNextHop) {
  const Route host{prefix("198.51.100.7/32"), kWired, addr("192.168.1.1"), 0};
  const Route onLink{prefix("10.8.0.0/16"), kTunnel, IpAddress{}, 0};
  // A returned error tests true when the call failed, so ASSERT_FALSE here means success and
  // EXPECT_TRUE further down means a refusal.
  ASSERT_FALSE(routes_->addRoute(host));
  ASSERT_FALSE(routes_->addRoute(onLink));
  EXPECT_TRUE(routes_->hasRoute(host).value);
  // Two things are checked at once: the metric 9 does not hide a route added with 0, and an empty
  // next hop equals 0.0.0.0. The two lookups after it differ from the host route only in the
  // adapter or only in the next hop, and must miss.
  EXPECT_TRUE(routes_->hasRoute({prefix("10.8.0.0/16"), kTunnel, addr("0.0.0.0"), 9}).value) << "metric not compared";
  EXPECT_FALSE(routes_->hasRoute({prefix("198.51.100.7/32"), kWifi, addr("192.168.1.1"), 0}).value);
  EXPECT_FALSE(routes_->hasRoute({prefix("198.51.100.7/32"), kWired, addr("192.168.1.2"), 0}).value);

  auto listed = routes_->ipv4Routes();
  ASSERT_TRUE(listed.ok()) << listed.error.text;
  EXPECT_EQ(listed.value, (std::vector<Route>{host, {prefix("10.8.0.0/16"), kTunnel, addr("0.0.0.0"), 0}}));

  EXPECT_EQ(routes_->addRoute(host).code, ERROR_OBJECT_ALREADY_EXISTS);
  ASSERT_FALSE(routes_->deleteRoute(host));
  EXPECT_EQ(routes_->deleteRoute(host).code, ERROR_NOT_FOUND);
  EXPECT_FALSE(routes_->hasRoute(host).value);
  EXPECT_TRUE(routes_->addRoute({prefix("10.0.0.0/8"), 99, IpAddress{}, 0})) << "an adapter nobody has";
  // IPv6 goes to the same table; the IPv4 list leaves it out.
  ASSERT_FALSE(routes_->addRoute({prefix("::/0"), kTunnel, IpAddress{}, 0}));
  EXPECT_TRUE(routes_->hasRoute({prefix("::/0"), kTunnel, addr("::"), 0}).value);
  EXPECT_EQ(routes_->ipv4Routes().value.size(), 1u);
}

TEST_F(Net, SetAddressesLeavesExactlyTheGivenOnesOfThatFamilyAndAdapter) {
  ASSERT_FALSE(routes_->setAddresses(kWired, 4, {prefix("192.168.1.20/24")}));
  ASSERT_FALSE(routes_->setAddresses(kTunnel, 4, {prefix("10.8.0.2/32"), prefix("10.8.0.3/32")}));
  ASSERT_FALSE(routes_->setAddresses(kTunnel, 6, {prefix("fd00::2/128")}));
  ASSERT_FALSE(routes_->setAddresses(kTunnel, 4, {prefix("10.8.0.3/32"), prefix("10.8.0.9/32")}));
  EXPECT_EQ(ip_.addresses(kTunnel),
            (std::vector<IpPrefix>{prefix("10.8.0.3/32"), prefix("fd00::2/128"), prefix("10.8.0.9/32")}))
      << "the kept address stays, the dropped one goes, the new one comes";
  EXPECT_EQ(ip_.addresses(kWired), std::vector<IpPrefix>{prefix("192.168.1.20/24")});
  // An empty list is a valid request that clears the family, here IPv4, and must not touch the
  // IPv6 address.
  ASSERT_FALSE(routes_->setAddresses(kTunnel, 4, {}));
  EXPECT_EQ(ip_.addresses(kTunnel), std::vector<IpPrefix>{prefix("fd00::2/128")});
  EXPECT_TRUE(routes_->setAddresses(99, 4, {prefix("10.0.0.1/32")}));
}

TEST_F(Net, InterfaceRowIsReadAndWrittenWithAutomaticMetricOff) {
  auto row = routes_->ipv4Interface(kWifi);
  ASSERT_TRUE(row.ok()) << row.error.text;
  EXPECT_TRUE(row.value.connected);
  EXPECT_EQ(row.value.metric, 35u);
  EXPECT_EQ(row.value.mtu, 1500);
  // The double refuses an IPv4 row written back with the site prefix length it handed out.
  ASSERT_FALSE(routes_->setIpv4Interface(kTunnel, {true, 0, 1420}));
  const auto written = ip_.adapter(kTunnel);
  EXPECT_EQ(written.metric, 0u);
  EXPECT_EQ(written.mtu, 1420);
  // SetUp left the automatic metric on, so the call itself must have switched it off. With it on,
  // Windows works out the metric on its own and the 0 asked for would not hold.
  EXPECT_FALSE(written.automaticMetric);
  EXPECT_TRUE(routes_->ipv4Interface(99).error);
}

TEST_F(Net, DnsServersAreTheAdaptersIpv4OnesWithoutSearchDomainsUntilRestored) {
  auto dns = platform::win::dnsConfigOn(ip_.table());
  dns->restore();  // nothing set: nothing done
  EXPECT_EQ(ip_.nameServers(kTunnel), L"<unset>");
  // Three servers go in and two come out: the IPv6 one is left out and the others keep their
  // order, joined by a comma.
  ASSERT_FALSE(dns->set(kTunnel, {addr("10.8.0.1"), addr("fd00::1"), addr("1.1.1.1")}));
  EXPECT_EQ(ip_.nameServers(kTunnel), L"10.8.0.1,1.1.1.1");
  EXPECT_EQ(ip_.searchList(kTunnel), L"");
  EXPECT_EQ(ip_.nameServers(kWired), L"<unset>");
  dns->restore();
  EXPECT_EQ(ip_.nameServers(kTunnel), L"");
  // A second restore finds nothing left to undo and has to be harmless.
  dns->restore();
  EXPECT_TRUE(dns->set(99, {addr("10.8.0.1")}));

  // A system without SetInterfaceDnsSettings (Wine; Windows before 10 2004) says so.
  platform::win::IpHelper without = ip_.table();
  // The table is copied, so clearing the entry leaves the double's own table whole. The backend
  // has to look at the pointer before the call, since calling through null would end the process.
  without.setInterfaceDnsSettings = nullptr;
  EXPECT_EQ(platform::win::dnsConfigOn(without)->set(kTunnel, {addr("10.8.0.1")}).code, ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(Net, AdapterIsFoundByTheMd5OfItsName) {
  GUID guid{};
  ASSERT_TRUE(platform::win::guidOfName("quarlo-tcp", guid));
  const uint8_t md5[16] = {0x69, 0x35, 0x4a, 0x2e, 0xec, 0xe4, 0xc0, 0xae,
                           0xa6, 0xc4, 0x84, 0xa9, 0x8b, 0xc7, 0xb2, 0x57};
  // The memory is compared, not the printed form: Windows keeps the first three fields of a GUID
  // as little-endian integers, so its text shows those bytes in another order than the digest.
  EXPECT_EQ(std::memcmp(&guid, md5, 16), 0) << "the digest's bytes in order as the GUID's memory";
  ip_.addAdapter({12, 0xc000, guid, true, 0, 1500});
  auto found = platform::win::findAdapterOn(ip_.table(), "quarlo-tcp");
  ASSERT_TRUE(found.ok()) << found.error.text;
  EXPECT_EQ(found.value, 12);
  // No adapter carries the GUID made from this name, and an unknown name is reported with this
  // code, which the test on the real system below expects too.
  EXPECT_EQ(platform::win::findAdapterOn(ip_.table(), "quarlo-udp").error.code, ERROR_INVALID_PARAMETER);
}

// A change of the default route is told at once; other routes are not the pin's business.
TEST_F(Net, DefaultRouteChangesAreToldAndOthersAreNot) {
  // Atomic because the real system calls back on threads of its own. The double calls on the
  // thread that changes the route, so the counts below can be read right after each change without
  // waiting.
  std::atomic<int> told{0};
  auto watch = platform::win::DefaultRouteWatch::start(ip_.table(), [&] { ++told; });
  ASSERT_TRUE(watch.ok()) << watch.error.text;
  const Route wired{prefix("0.0.0.0/0"), kWired, addr("192.168.1.1"), 10};
  ip_.putRoute(wired);
  EXPECT_EQ(told, 1);
  ip_.putRoute({prefix("192.168.1.0/24"), kWired, IpAddress{}, 0});
  EXPECT_EQ(told, 1);
  ip_.putRoute({prefix("0.0.0.0/0"), kWifi, addr("192.168.2.1"), 10});
  ip_.dropRoute(wired);
  EXPECT_EQ(told, 3);
  // Destroying the watch ends its registration, so this has to come before the last drop for that
  // drop to go untold.
  watch.value.reset();
  ip_.dropRoute({prefix("0.0.0.0/0"), kWifi, addr("192.168.2.1"), 10});
  EXPECT_EQ(told, 3) << "nothing after the watch ended";
}

// The calls Wine implements, for real: the IPv4 route table, adapter list and GUID, LUID and
// index conversions. The rest are missing there and answer "not implemented" instead of
// ending the process.
TEST(NetSystem, TheRealIpHelperAnswersOrSaysItCannot) {
  const auto& ip = platform::win::systemIpHelper();
  // An entry is null where the system lacks the function, so the entries called directly below are
  // checked first.
  ASSERT_NE(ip.getIpForwardTable2, nullptr);
  ASSERT_NE(ip.convertInterfaceGuidToLuid, nullptr);
  auto routes = platform::openRouteTable();
  auto listed = routes->ipv4Routes();
  ASSERT_TRUE(listed.ok()) << listed.error.text;
  for (const Route& r : listed.value) EXPECT_TRUE(r.dest.addr.v4());

  ULONG size = 0;
  // The first call has no buffer and only reports the size needed; the second fills the list. Its
  // entries point into buffer, which therefore has to live until the last use of list, in the Wine
  // block at the end.
  GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
  std::vector<char> buffer(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size), static_cast<ULONG>(ERROR_SUCCESS));
  int checked = 0;
  for (auto* a = list; a; a = a->Next) {
    GUID guid{};
    std::wstring name = platform::win::widen(a->AdapterName);
    // An adapter's name is the text of its GUID in braces. One that does not parse is skipped, so
    // checked counts the adapters really compared, and the test cannot pass by skipping them all.
    if (CLSIDFromString(name.data(), &guid) != NOERROR) continue;
    NET_LUID luid{};
    // A round trip for each adapter: GUID to LUID, LUID to the index the system listed, and LUID
    // back to the same GUID.
    ASSERT_EQ(ip.convertInterfaceGuidToLuid(&guid, &luid), 0u) << a->AdapterName;
    NET_IFINDEX index = 0;
    ASSERT_EQ(ip.convertInterfaceLuidToIndex(&luid, &index), 0u);
    EXPECT_EQ(index, a->IfIndex);
    GUID back{};
    ASSERT_EQ(ip.convertInterfaceLuidToGuid(&luid, &back), 0u);
    EXPECT_EQ(std::memcmp(&back, &guid, sizeof guid), 0);
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no adapter listed";
  EXPECT_EQ(platform::findAdapter("quarlo-no-such-adapter").error.code, ERROR_INVALID_PARAMETER);

  // Kept to Wine, where these calls are refused. On Windows the DNS call would change the name
  // servers of the machine's first adapter.
  if (platform::testing::underWine()) {
    EXPECT_EQ(routes->ipv4Interface(static_cast<int>(list->IfIndex)).error.code, ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(platform::openDnsConfig()->set(static_cast<int>(list->IfIndex), {addr("10.8.0.1")}).code,
              ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(platform::win::DefaultRouteWatch::start(ip, [] {}).error.code, ERROR_CALL_NOT_IMPLEMENTED);
    // The route table says so too, so the tunnel's follower falls back on its poll.
    EXPECT_EQ(routes->watchDefaultRoute([] {}).error.code, ERROR_CALL_NOT_IMPLEMENTED);
  }
}

// Lookups with a time limit, on the system resolver: answered, given up, timed out. Only
// literals and "localhost" are asked, which the machine answers itself.
TEST(NetSystem, LookupsAnswerOrGiveUpWithinTheirLimit) {
  using namespace std::chrono_literals;
  // A point in time, not a duration: the cases that use it share these 10 s.
  const auto later = std::chrono::steady_clock::now() + 10s;
  // The error column is a piece of the message, looked up inside the full text, so rewording the
  // lookup's messages means changing it here as well. The deadline case starts 1 s late, so it
  // tests the limit without waiting for it.
  struct Case {
    const char* what;
    std::string host;
    std::chrono::steady_clock::time_point deadline;
    bool cancelled;
    const char* error;  // nullptr: answered
  } cases[] = {
      {"a literal", "10.1.2.3", later, false, nullptr},
      {"the machine's own name", "localhost", later, false, nullptr},
      {"given up", "localhost", later, true, "отменено"},
      {"past the deadline", "localhost", std::chrono::steady_clock::now() - 1s, false, "истекло"},
      {"an empty name", "", later, false, "пустое"},
  };
  for (const Case& c : cases) {
    platform::LookupOptions o;
    o.deadline = c.deadline;
    const bool cancelled = c.cancelled;
    o.cancelled = [cancelled] { return cancelled; };
    auto got = platform::lookupHost(c.host, o);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error.text;
      ASSERT_FALSE(got.value.empty()) << c.what;
      if (c.host == "10.1.2.3") EXPECT_EQ(got.value.front(), addr("10.1.2.3")) << c.what;
      else
        for (const auto& a : got.value) EXPECT_TRUE(a == addr("127.0.0.1") || a == addr("::1")) << c.what;
    } else {
      // Either family's loopback address will do, since the machine decides which ones localhost
      // stands for.
      EXPECT_FALSE(got.ok()) << c.what;
      EXPECT_NE(got.error.text.find(c.error), std::string::npos) << c.what << ": " << got.error.text;
    }
  }
}

}  // namespace
