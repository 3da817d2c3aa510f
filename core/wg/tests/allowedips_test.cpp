/*
 * Checks the allowed-IPs table that maps address prefixes to peers: the longest match wins in IPv4
 * and IPv6, a prefix has one owner at a time, and malformed prefixes are refused.
 */
#include <gtest/gtest.h>

#include "allowedips.h"
#include "endpoint.h"
#include "peer.h"

namespace wg {
namespace {

// Looks a textual address up as a packet's address would be; null means no prefix covers it.
std::shared_ptr<Peer> route(AllowedIps& t, const char* addr) {
  uint8_t a[16];
  int fam = parseAddress(addr, a);
  EXPECT_NE(fam, 0) << addr;
  return t.lookup(fam, a);
}

TEST(AllowedIps, LongestPrefixWinsBothFamilies) {
  AllowedIps t;
  auto a = std::make_shared<Peer>(), b = std::make_shared<Peer>(), c = std::make_shared<Peer>();
  t.insert(*Prefix::parse("0.0.0.0/0"), a);
  t.insert(*Prefix::parse("10.0.0.0/8"), b);
  t.insert(*Prefix::parse("10.1.2.3"), c);
  t.insert(*Prefix::parse("fd00::/8"), b);
  t.insert(*Prefix::parse("fd00:1::/32"), c);
  struct Case { const char* addr; Peer* want; } cases[] = {
      {"8.8.8.8", a.get()},  {"10.9.9.9", b.get()},  {"10.1.2.3", c.get()}, {"10.1.2.4", b.get()},
      {"fd12::1", b.get()},  {"fd00:1::5", c.get()}, {"2001:db8::1", nullptr},
  };
  for (auto& k : cases) EXPECT_EQ(route(t, k.addr).get(), k.want) << k.addr;

  t.removePeer(b.get());
  EXPECT_EQ(route(t, "10.9.9.9").get(), a.get());
  EXPECT_EQ(route(t, "fd12::1"), nullptr);
  EXPECT_EQ(route(t, "10.1.2.3").get(), c.get());
  EXPECT_TRUE(t.prefixesOf(b.get()).empty());
}

TEST(AllowedIps, PrefixMovesBetweenPeersAndListsNormalised) {
  AllowedIps t;
  auto a = std::make_shared<Peer>(), b = std::make_shared<Peer>();
  t.insert(*Prefix::parse("10.0.0.7/24"), a);
  t.insert(*Prefix::parse("10.0.0.0/24"), b);
  EXPECT_EQ(route(t, "10.0.0.1").get(), b.get());
  EXPECT_TRUE(t.prefixesOf(a.get()).empty());
  t.insert(*Prefix::parse("::/0"), b);
  std::vector<std::string> got;
  for (auto& p : t.prefixesOf(b.get())) got.push_back(p.toString());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/24", "::/0"}));
}

TEST(AllowedIps, RejectsBadPrefixes) {
  for (const char* bad : {"", "10.0.0.0/33", "fd00::/129", "10.0.0/8", "10.0.0.0/", "host/8", "10.0.0.0/-1"})
    EXPECT_FALSE(Prefix::parse(bad)) << bad;
}

}  // namespace
}  // namespace wg
