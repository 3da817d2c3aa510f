// The "set" parser on what the tunnel module and the tools write, and its refusals.
#include <gtest/gtest.h>

#include "uapi.h"

namespace wg {
namespace {

// Keys are written as hex: 64 digits make 32 bytes, and both fill letters are valid digits.
const std::string kKey1(64, 'a'), kKey2(64, 'b');

TEST(Uapi, ParsesTheTunnelModulesSettings) {
  // Order matters here: public_key opens a peer, and the peer keys after it, from preshared_key to
  // allowed_ip, apply to that peer.
  std::string text = "private_key=" + kKey1 + "\njc=4\njmin=40\njmax=70\ns1=15\ns2=27\nh1=123\nh2=456\nh3=789\nh4=1011\n"
                     "replace_peers=true\npublic_key=" + kKey2 + "\npreshared_key=" + kKey1 +
                     "\nendpoint=[fd00::2]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                     "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\nfwmark=51820\n";
  auto r = parseSet(text);
  ASSERT_TRUE(r.ok()) << r.error.text;
  const SetPlan& p = r.value;
  EXPECT_TRUE(p.privateKey);
  EXPECT_TRUE(p.replacePeers);
  EXPECT_EQ(*p.obfuscation[kJc], 4u);
  EXPECT_EQ(*p.obfuscation[kH4], 1011u);
  ASSERT_EQ(p.peers.size(), 1u);
  EXPECT_EQ(p.peers[0].endpoint->toString(), "[fd00::2]:51820");
  EXPECT_EQ(*p.peers[0].persistentKeepalive, 25);
  EXPECT_EQ(p.peers[0].allowedIps.size(), 2u);
  EXPECT_EQ(*p.fwmark, 51820u);  // a device key after the peer still sets the device
}

TEST(Uapi, PortWatchUpdate) {
  // Only the peer part is given, with no device key at all; a set of this shape must parse on its
  // own.
  auto r = parseSet("public_key=" + kKey2 + "\nupdate_only=true\nendpoint=10.0.0.2:443\n");
  ASSERT_TRUE(r.ok()) << r.error.text;
  EXPECT_TRUE(r.value.peers[0].updateOnly);
  EXPECT_EQ(r.value.peers[0].endpoint->port, 443);
}

TEST(Uapi, RefusesBadLinesNamingThem) {
  // Each fragment is matched as a substring, so most rows only require that the key is named.
  // 70000 exceeds the 16-bit port range, a host name is not an address, and an IPv6 endpoint
  // without brackets leaves its port indistinguishable from a last address group.
  struct Case { std::string text, fragment; } cases[] = {
      {"private_key=abc\n", "line 1: invalid value \"abc\" for private_key"},
      {"listen_port=70000\n", "listen_port"},
      {"fwmark=-1\n", "fwmark"},
      {"jc=x\n", "jc"},
      {"colour=blue\n", "unknown device key \"colour\""},
      {"listen_port=1\nnonsense\n", "line 2: expected key=value"},
      {"public_key=" + kKey2 + "\nendpoint=example.com:51820\n", "endpoint"},
      {"public_key=" + kKey2 + "\nendpoint=fd00::1:51820\n", "endpoint"},
      {"public_key=" + kKey2 + "\nallowed_ip=10.0.0.0/40\n", "allowed_ip"},
      {"public_key=" + kKey2 + "\nprotocol_version=2\n", "protocol_version"},
      {"public_key=" + kKey2 + "\nremove=1\n", "remove"},
      {"public_key=" + kKey2 + "\nname=x\n", "unknown peer key \"name\""},
      {"replace_peers=yes\n", "replace_peers"},
  };
  for (auto& c : cases) {
    auto r = parseSet(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error.text.find(c.fragment), std::string::npos) << r.error.text;
    // 22 is EINVAL on Linux, the same code for every refusal.
    EXPECT_EQ(r.error.code, 22);
  }
}

TEST(Uapi, ObfuscationLimits) {
  Obfuscation o;
  EXPECT_EQ(o.validate(), "");
  o.jmin = 50, o.jmax = 40;
  EXPECT_NE(o.validate(), "");
  // jmin drops below jmax again, so only the size of jmax can be the reason for this refusal.
  o.jmin = 10, o.jmax = 2000;
  EXPECT_NE(o.validate(), "");
  // jmax returns to a smaller value first, leaving s1 as the only new suspect.
  o.jmax = 1000, o.s1 = 2000;
  EXPECT_NE(o.validate(), "");
}

TEST(Uapi, ObfuscationRefusesValuesThatMakeKindsAlike) {
  // In these rows the fourth and fifth numbers are s1 and s2, the last four h1 to h4. With s1 = 10
  // and s2 = 66 both padded handshake messages would be 158 bytes long (10 + 148 and 66 + 92), so
  // length could not tell them apart; 65 gives 157 and passes.
  struct Case {
    Obfuscation o;
    const char* fragment;  // "" when the values are fine
  } cases[] = {
      {{0, 0, 0, 0, 0, 5, 6, 7, 8}, ""},
      {{0, 0, 0, 0, 0, 5, 5, 7, 8}, "h1 and h2 must differ"},
      {{0, 0, 0, 0, 0, 5, 6, 8, 8}, "h3 and h4 must differ"},
      {{0, 0, 0, 0, 0, 4, 2, 3, 4}, "h1 and h4 must differ (both are 4)"},  // one value left at its default
      {{0, 0, 0, 10, 66, 5, 6, 7, 8}, "s1 + 148 and s2 + 92 must differ"},
      {{0, 0, 0, 10, 65, 5, 6, 7, 8}, ""},
  };
  for (const auto& c : cases) {
    std::string why = c.o.validate();
    // An empty fragment would be found in any text, so the valid rows need an exact comparison
    // instead.
    if (*c.fragment)
      EXPECT_NE(why.find(c.fragment), std::string::npos) << why;
    else
      EXPECT_EQ(why, "");
  }
}

TEST(Uapi, ClassifiesByLengthAndField) {
  Obfuscation o;
  o.s1 = 10, o.s2 = 20, o.h1 = 0xdeadbeef, o.h2 = 7, o.h3 = 8, o.h4 = 9;
  std::vector<uint8_t> d(400, 0);
  // Writes the field least significant byte first, whatever the byte order of the host.
  auto put = [&](size_t at, uint32_t v) { d[at] = uint8_t(v), d[at + 1] = uint8_t(v >> 8), d[at + 2] = uint8_t(v >> 16), d[at + 3] = uint8_t(v >> 24); };
  // The type field sits after the s1 padding: 10 + 148 gives the 158 bytes classified below.
  put(10, o.h1);
  EXPECT_EQ(classify(o, d.data(), 158).kind, MessageKind::Initiation);
  EXPECT_EQ(classify(o, d.data(), 158).offset, 10u);
  EXPECT_EQ(classify(o, d.data(), 148).kind, MessageKind::Unknown);  // right field, wrong length
  // Clears the earlier field so that each kind is recognised by its own value alone; the response
  // is then 20 + 92 = 112 bytes.
  std::fill(d.begin(), d.end(), 0);
  put(20, 7);
  EXPECT_EQ(classify(o, d.data(), 112).kind, MessageKind::Response);
  // Cookie replies and transport messages carry no padding, so their field is at offset 0. The 7
  // still lying at offset 20 does not matter at 64 bytes.
  put(0, 8);
  EXPECT_EQ(classify(o, d.data(), 64).kind, MessageKind::CookieReply);
  put(0, 9);
  EXPECT_EQ(classify(o, d.data(), 32).kind, MessageKind::Transport);
  // 32 bytes is the shortest transport message, so one less is refused despite the right field.
  EXPECT_EQ(classify(o, d.data(), 31).kind, MessageKind::Unknown);
  put(0, 4);  // the plain type field means nothing once h4 is changed
  EXPECT_EQ(classify(o, d.data(), 100).kind, MessageKind::Unknown);
}

TEST(Uapi, RendersGet) {
  DeviceSnapshot s;
  s.listenPort = 51820;
  s.fwmark = 7;
  PeerSnapshot p;
  p.endpoint = *Endpoint::parse("10.0.0.2:51820");
  p.lastHandshakeSec = 1700000000;
  p.rxBytes = 5;
  p.allowedIps.push_back(*Prefix::parse("10.0.0.0/24"));
  s.peers.push_back(p);
  std::string g = renderGet(s);
  // No private key was set in the snapshot, so its line must be absent rather than empty.
  EXPECT_EQ(g.find("private_key"), std::string::npos);
  // The jc, h1, h4, nanosecond, tx_bytes and protocol_version lines were never assigned above:
  // they show that defaults are written out too.
  for (const char* line : {"listen_port=51820\n", "fwmark=7\n", "jc=0\n", "h1=1\n", "h4=4\n", "endpoint=10.0.0.2:51820\n",
                           "last_handshake_time_sec=1700000000\n", "last_handshake_time_nsec=0\n", "rx_bytes=5\n",
                           "tx_bytes=0\n", "allowed_ip=10.0.0.0/24\n", "protocol_version=1\n"})
    EXPECT_NE(g.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace wg
