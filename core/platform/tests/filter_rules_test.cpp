// The Windows firewall's filters against the Linux nftables policy, rule for rule: every rule
// of each chain is there, in the same order, on the layers of the families it applies to, with
// what it matches spelled as the engine's conditions.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/packet_filter.h"

namespace {

using platform::FilterPolicy;
using platform::WfpCondition;
using platform::WfpFilter;
using Field = WfpCondition::Field;
using Layer = WfpFilter::Layer;

// Compares two renderings of one FilterPolicy: the nftables text and the list of Windows filters.
// The first test reduces both to rule texts per chain, through nftChains and wfpChains, and
// expects equal maps, then checks that the weights follow that order. The second picks filters by
// their rule text with on() and checks layers, conditions and verdicts. The rule text carried in
// each filter is the link between the two sides, so a change of wording in one has to be made in
// the other and in the literals here.
platform::IpAddress addr(const char* text) { return platform::parseAddress(text).value; }

// The rules of each nftables chain, in order, with its policy last.
std::map<std::string, std::vector<std::string>> nftChains(const std::string& text) {
  std::map<std::string, std::vector<std::string>> chains;
  std::istringstream lines(text);
  std::string chain;
  for (std::string line; std::getline(lines, line);) {
    // Strips the indentation, spaces only. A blank line becomes empty, and inside a chain it would
    // count as a rule.
    line.erase(0, line.find_first_not_of(' '));
    if (line.rfind("chain ", 0) == 0) {
      // For "chain output {" the blank is found at 12, so 12 - 6 = 6 characters from position 6
      // give "output".
      chain = line.substr(6, line.find(' ', 6) - 6);
    } else if (line == "}") {
      chain.clear();
    } else if (!chain.empty() && line.rfind("type filter", 0) == 0) {
      // The chain's header is no rule, but its policy is checked here because the "policy drop"
      // entry is added below without looking at the text again.
      if (line.find("policy drop;") == std::string::npos) ADD_FAILURE() << "a chain without policy drop: " << line;
    } else if (!chain.empty()) {
      // The entry is created by its first rule, so a chain without rules does not appear in the
      // map.
      chains[chain].push_back(line);
    }
  }
  for (auto& [name, rules] : chains) rules.push_back("policy drop");
  return chains;
}

// The filters' rules per chain, in weight order, each once.
std::map<std::string, std::vector<std::string>> wfpChains(const std::vector<WfpFilter>& filters) {
  std::map<std::string, std::vector<std::string>> chains;
  for (const WfpFilter& f : filters) {
    // Both connect layers stand for the output chain; any other layer is counted as forward.
    const bool output = f.layer == Layer::connectV4 || f.layer == Layer::connectV6;
    auto& rules = chains[output ? "output" : "forward"];
    // A rule for both families yields one filter per family, and neighbours with the same text
    // collapse into one entry. Filters of a rule must therefore be adjacent within their chain, or
    // the rule is listed twice and the comparison fails.
    if (rules.empty() || rules.back() != f.rule) rules.push_back(f.rule);
  }
  return chains;
}

std::vector<WfpFilter> on(const std::vector<WfpFilter>& filters, const std::string& rule) {
  std::vector<WfpFilter> out;
  // Keeps the order of the list, on which the indexes in the checks below rely.
  for (const auto& f : filters)
    if (f.rule == rule) out.push_back(f);
  return out;
}

TEST(FilterRules, EveryNftablesRuleIsAFilterInTheSameOrder) {
  struct Case {
    const char* what;
    std::vector<platform::IpAddress> dns;
    uint32_t mark;
  };
  for (const Case& c : {Case{"DNS servers of both families", {addr("10.8.0.1"), addr("fd00::1"), addr("1.1.1.1")}, 0x51},
                        Case{"IPv4 DNS only", {addr("10.8.0.1")}, 0x51},
                        Case{"no DNS servers", {}, 0x51},
                        Case{"no device mark", {addr("10.8.0.1")}, 0}}) {
    SCOPED_TRACE(c.what);
    // 7 is the tunnel adapter's interface index, which the conditions checked in the next test
    // carry.
    FilterPolicy policy{"quarlo", 7, c.mark, c.dns};
    auto nft = platform::nftablesRuleset(policy);
    ASSERT_TRUE(nft.ok()) << nft.error.text;
    auto filters = platform::wfpFilters(policy);
    ASSERT_TRUE(filters.ok()) << filters.error.text;
    // Chain names are compared too, so an nftables chain other than output and forward would fail
    // here. The ruleset is printed on a mismatch.
    EXPECT_EQ(wfpChains(filters.value), nftChains(nft.value)) << nft.value;

    // Within a chain the earlier rule weighs more, so the engine asks it first, and the policy
    // weighs least.
    for (size_t i = 1; i < filters.value.size(); ++i) {
      const auto& a = filters.value[i - 1];
      const auto& b = filters.value[i];
      // True when both filters are on connect layers or neither is; weights are not compared
      // across the step from one chain to the other.
      const bool sameChain = (a.layer == Layer::connectV4 || a.layer == Layer::connectV6) ==
                             (b.layer == Layer::connectV4 || b.layer == Layer::connectV6);
      // Filters of the same rule are left out, since they may share a weight.
      if (sameChain && a.rule != b.rule) {
        EXPECT_GT(a.weight, b.weight) << a.rule << " / " << b.rule;
      }
      if (b.rule == "policy drop") {
        EXPECT_EQ(b.weight, 0) << b.rule;
      }
    }
  }
}

TEST(FilterRules, EachRuleMatchesWhatItsNftablesTextSays) {
  FilterPolicy policy{"quarlo", 7, 0x51, {addr("10.8.0.1"), addr("fd00::1")}};
  auto filters = platform::wfpFilters(policy).value;
  // Wraps the list in a call, because the commas of a bare braced list would split the arguments
  // of EXPECT_EQ.
  auto conds = [](std::initializer_list<WfpCondition> c) { return std::vector<WfpCondition>(c); };
  auto is = [](Field f, uint32_t v) { return WfpCondition{f, v, {}}; };

  auto dns4 = on(filters, "oifname \"quarlo\" meta l4proto { tcp, udp } th dport 53 ip daddr { 10.8.0.1 } accept");
  ASSERT_EQ(dns4.size(), 2u) << "the output and the forward chain";
  EXPECT_EQ(dns4[0].layer, Layer::connectV4);
  EXPECT_TRUE(dns4[0].permit);
  // 6 is TCP and 17 is UDP. The engine joins conditions on the same field with OR and those on
  // different fields with AND, so the pair reads as "tcp or udp".
  EXPECT_EQ(dns4[0].conditions, conds({is(Field::interfaceIndex, 7), is(Field::protocol, 6), is(Field::protocol, 17),
                                       is(Field::remotePort, 53), WfpCondition{Field::remoteAddress, 0, addr("10.8.0.1")}}));
  EXPECT_EQ(dns4[1].layer, Layer::forwardV4);
  // A forwarded packet is matched by the adapter it leaves through, hence another field than on
  // the connect layer.
  EXPECT_EQ(dns4[1].conditions[0], is(Field::destinationInterfaceIndex, 7));

  auto drop = on(filters, "meta l4proto { tcp, udp } th dport 53 drop");
  ASSERT_EQ(drop.size(), 4u) << "both families, both chains";
  for (const auto& f : drop) {
    EXPECT_FALSE(f.permit);
    // Neither an adapter nor an address is named, so the drop covers DNS by whatever way it
    // leaves.
    EXPECT_EQ(f.conditions, conds({is(Field::protocol, 6), is(Field::protocol, 17), is(Field::remotePort, 53)}));
  }
  auto dhcp = on(filters, "udp sport 68 udp dport 67 accept");
  // A single filter: DHCP between ports 68 and 67 is IPv4, and the rule belongs to the output
  // chain alone.
  ASSERT_EQ(dhcp.size(), 1u);
  EXPECT_EQ(dhcp[0].layer, Layer::connectV4);
  auto nd = on(filters, "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept");
  ASSERT_EQ(nd.size(), 1u);
  EXPECT_EQ(nd[0].layer, Layer::connectV6);
  // 58 is ICMPv6. The engine keeps the ICMP type in the local port field: 133 is router
  // solicitation, 135 neighbour solicitation and 136 neighbour advertisement.
  EXPECT_EQ(nd[0].conditions, conds({is(Field::protocol, 58), is(Field::localPort, 133), is(Field::localPort, 135),
                                     is(Field::localPort, 136)}));
  auto own = on(filters, "meta mark 0x51 accept");
  ASSERT_EQ(own.size(), 2u);
  // The mark's number does not appear in the filter; the match is on the program itself instead.
  EXPECT_EQ(own[0].conditions, conds({is(Field::ownProgram, 1)}));
  auto tunnel = on(filters, "oifname \"quarlo\" accept");
  ASSERT_EQ(tunnel.size(), 4u);
  // The first filter is on the output side and the last on the forward side, so the adapter is
  // named by different fields.
  EXPECT_EQ(tunnel[0].conditions, conds({is(Field::interfaceIndex, 7)}));
  EXPECT_EQ(tunnel[3].conditions, conds({is(Field::destinationInterfaceIndex, 7)}));
  auto back = on(filters, "iifname \"quarlo\" ct state established,related accept");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].conditions, conds({is(Field::sourceInterfaceIndex, 7)}));
  // Without conditions a filter matches everything on its layer, which is what a chain's policy
  // does.
  for (const auto& f : on(filters, "policy drop")) EXPECT_TRUE(f.conditions.empty() && !f.permit);

  // Index 0 names no interface, so the call has to return an error rather than filters.
  EXPECT_TRUE(platform::wfpFilters(FilterPolicy{"quarlo", 0, 0, {}}).error) << "no adapter";
}

}  // namespace
