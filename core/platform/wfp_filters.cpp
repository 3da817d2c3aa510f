// The tunnel firewall's policy as filtering-engine filters, rule for rule as the nftables text
// of the Linux backend has it: each nftables chain is a pair of layers (output: the IPv4 and
// IPv6 connection layers; forward: the IPv4 and IPv6 forwarding layers), each rule one filter
// per layer it applies to, weighted in the rule's order, and the chain's "policy drop" a
// block with the lowest weight. The engine keeps no connection state at the forwarding
// layers: the answers that come back in from the tunnel are let through by their adapter.
#include <cstdio>
#include <string>

#include "platform/packet_filter.h"

namespace platform {
namespace {

using Field = WfpCondition::Field;
using Layer = WfpFilter::Layer;

constexpr uint32_t kTcp = 6, kUdp = 17, kIcmpv6 = 58;

WfpCondition is(Field f, uint32_t value) { return WfpCondition{f, value, {}}; }
WfpCondition to(const IpAddress& a) { return WfpCondition{Field::remoteAddress, 0, a}; }

std::string join(const std::vector<IpAddress>& items) {
  std::string out;
  for (const auto& a : items) out += (out.empty() ? "" : ", ") + a.text();
  return out;
}

class Chain {
 public:
  Chain(std::vector<WfpFilter>& out, Layer v4, Layer v6) : out_(out), v4_(v4), v6_(v6) {}

  // One rule of the chain for the layers of the families it applies to.
  void rule(const std::string& text, bool permit, std::vector<WfpCondition> conditions, bool onV4 = true,
            bool onV6 = true) {
    const auto weight = static_cast<uint8_t>(15 - position_++);
    if (onV4) out_.push_back(WfpFilter{v4_, conditions, permit, weight, text});
    if (onV6) out_.push_back(WfpFilter{v6_, conditions, permit, weight, text});
  }
  void policyDrop() {
    out_.push_back(WfpFilter{v4_, {}, false, 0, "policy drop"});
    out_.push_back(WfpFilter{v6_, {}, false, 0, "policy drop"});
  }

 private:
  std::vector<WfpFilter>& out_;
  Layer v4_, v6_;
  int position_ = 0;
};

// Where DNS may go: only to the given servers, through the tunnel (leaving by `leaves`).
void dnsRules(Chain& c, const FilterPolicy& p, const std::string& tun, Field leaves) {
  if (p.dns.empty()) return;
  std::vector<IpAddress> dns4, dns6;
  for (const auto& a : p.dns) (a.v4() ? dns4 : dns6).push_back(a);
  const auto index = static_cast<uint32_t>(p.ifindex);
  auto servers = [&](const std::vector<IpAddress>& list) {
    std::vector<WfpCondition> conds{is(leaves, index), is(Field::protocol, kTcp), is(Field::protocol, kUdp),
                                    is(Field::remotePort, 53)};
    for (const auto& a : list) conds.push_back(to(a));
    return conds;
  };
  if (!dns4.empty())
    c.rule("oifname " + tun + " meta l4proto { tcp, udp } th dport 53 ip daddr { " + join(dns4) + " } accept", true,
           servers(dns4), true, false);
  if (!dns6.empty())
    c.rule("oifname " + tun + " meta l4proto { tcp, udp } th dport 53 ip6 daddr { " + join(dns6) + " } accept", true,
           servers(dns6), false, true);
  c.rule("meta l4proto { tcp, udp } th dport 53 drop", false,
         {is(Field::protocol, kTcp), is(Field::protocol, kUdp), is(Field::remotePort, 53)});
}

}  // namespace

quarlo::Result<std::vector<WfpFilter>> wfpFilters(const FilterPolicy& p) {
  if (p.ifindex <= 0) return quarlo::Error("брандмауэр: адаптер не указан");
  const std::string tun = "\"" + p.adapter + "\"";
  const auto index = static_cast<uint32_t>(p.ifindex);
  std::vector<WfpFilter> out;

  Chain output(out, Layer::connectV4, Layer::connectV6);
  output.rule("oifname \"lo\" accept", true, {is(Field::loopback, 1)});
  // Windows marks no sockets: the tunnel's own datagrams are known by the program sending them.
  if (p.deviceMark) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", p.deviceMark);
    output.rule(std::string("meta mark ") + mark + " accept", true, {is(Field::ownProgram, 1)});
  }
  output.rule("udp sport 68 udp dport 67 accept", true,
              {is(Field::protocol, kUdp), is(Field::localPort, 68), is(Field::remotePort, 67)}, true, false);
  output.rule("udp sport 546 udp dport 547 accept", true,
              {is(Field::protocol, kUdp), is(Field::localPort, 546), is(Field::remotePort, 547)}, false, true);
  output.rule("icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept", true,
              {is(Field::protocol, kIcmpv6), is(Field::localPort, 133), is(Field::localPort, 135),
               is(Field::localPort, 136)},
              false, true);
  dnsRules(output, p, tun, Field::interfaceIndex);
  output.rule("oifname " + tun + " accept", true, {is(Field::interfaceIndex, index)});
  output.policyDrop();

  Chain forward(out, Layer::forwardV4, Layer::forwardV6);
  dnsRules(forward, p, tun, Field::destinationInterfaceIndex);
  forward.rule("oifname " + tun + " accept", true, {is(Field::destinationInterfaceIndex, index)});
  forward.rule("iifname " + tun + " ct state established,related accept", true,
               {is(Field::sourceInterfaceIndex, index)});
  forward.policyDrop();
  return out;
}

}  // namespace platform
