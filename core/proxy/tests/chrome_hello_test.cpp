// The ClientHello byte for byte against the fingerprint it copies: fixed fields, the cipher
// list, each extension's contents, GREASE values and positions, the key shares, the sizes and
// the per-connection order of the middle extensions.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tls13/chrome_hello.h"

namespace {

using namespace proxy::tls13;
using proxy::crypto::Bytes;

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

uint16_t be16(const Bytes& b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }
bool isGrease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

struct Parsed {
  Bytes random, session_id;
  std::vector<uint16_t> ciphers;
  std::vector<std::pair<uint16_t, Bytes>> exts;
  size_t ext_block = 0;
  const Bytes* find(uint16_t type) const {
    for (const auto& e : exts)
      if (e.first == type) return &e.second;
    return nullptr;
  }
};

// An independent reading of the layout, failing the test on any length that does not add up.
Parsed parse(const Bytes& m) {
  Parsed p;
  EXPECT_EQ(m.at(0), 1);
  EXPECT_EQ(size_t(m.at(1)) << 16 | size_t(m.at(2)) << 8 | m.at(3), m.size() - 4);
  EXPECT_EQ(be16(m, 4), 0x0303);
  p.random.assign(m.begin() + 6, m.begin() + 38);
  EXPECT_EQ(m.at(38), 32);
  p.session_id.assign(m.begin() + 39, m.begin() + 71);
  const size_t nc = be16(m, 71);
  for (size_t i = 0; i < nc; i += 2) p.ciphers.push_back(be16(m, 73 + i));
  size_t at = 73 + nc;
  EXPECT_EQ(m.at(at), 1);
  EXPECT_EQ(m.at(at + 1), 0);
  p.ext_block = be16(m, at + 2);
  at += 4;
  EXPECT_EQ(at + p.ext_block, m.size());
  while (at < m.size()) {
    const uint16_t type = be16(m, at), len = be16(m, at + 2);
    p.exts.emplace_back(type, Bytes(m.begin() + long(at + 4), m.begin() + long(at + 4 + len)));
    at += 4 + len;
  }
  EXPECT_EQ(at, m.size());
  return p;
}

TEST(ChromeHello, GreaseValues) {
  const std::pair<uint16_t, uint16_t> rows[] = {{0x0000, 0x0A0A}, {0x1234, 0x3A3A}, {0xABCD, 0xCACA}, {0xFFF0, 0xFAFA}};
  for (auto [seed, want] : rows) EXPECT_EQ(greaseFrom(seed), want) << std::hex << seed;
}

TEST(ChromeHello, SniRule) {
  const std::pair<const char*, const char*> rows[] = {
      {"www.example.com", "www.example.com"}, {"www.example.com.", "www.example.com"}, {"", ""},
      {"192.0.2.1", ""}, {"2001:db8::1", ""}, {"[2001:db8::1]", ""}, {"fe80::1%eth0", ""}, {"Example.COM", "Example.COM"}};
  for (auto [in, out] : rows) EXPECT_EQ(sniFor(in), out) << in;
}

TEST(ChromeHello, LayoutContentsAndSizes) {
  const std::set<uint16_t> middle_with_sni = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005,
                                              0x000d, 0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x44cd, 0xfe0d};
  const std::vector<uint16_t> ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                         0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  const std::map<uint16_t, std::string> fixed = {
      {0x0017, ""},
      {0xff01, "00"},
      {0x000b, "0100"},
      {0x0023, ""},
      {0x0010, "000c02683208687474702f312e31"},
      {0x0005, "0100000000"},
      {0x000d, "001004030804040105030805050108060601"},
      {0x0012, ""},
      {0x002d, "0101"},
      {0x001b, "020002"},
      {0x44cd, "0003026832"},
  };
  std::set<std::vector<uint16_t>> orders;
  std::set<size_t> ech_payloads;
  for (int n = 0; n < 1000; ++n) {
    const bool with_sni = n % 2 == 0;
    HelloOptions o;
    o.server_name = with_sni ? "www.example.com" : "192.0.2.7";
    const Hello h = buildChromeHello(o);
    const Parsed p = parse(h.message);
    if (HasFailure()) return;

    EXPECT_EQ(p.random, h.keys.random);
    EXPECT_EQ(p.session_id, Bytes(32, 0));
    ASSERT_EQ(p.ciphers.size(), 16u);
    EXPECT_TRUE(isGrease(p.ciphers[0]));
    EXPECT_EQ(std::vector<uint16_t>(p.ciphers.begin() + 1, p.ciphers.end()), ciphers);

    // GREASE first (empty) and last (one zero byte), different from each other.
    ASSERT_EQ(p.exts.size(), with_sni ? 18u : 17u);
    const auto& first = p.exts.front();
    const auto& last = p.exts.back();
    EXPECT_TRUE(isGrease(first.first));
    EXPECT_TRUE(first.second.empty());
    EXPECT_TRUE(isGrease(last.first));
    EXPECT_EQ(last.second, Bytes{0});
    EXPECT_NE(first.first, last.first);
    std::vector<uint16_t> order;
    std::set<uint16_t> types;
    for (size_t i = 1; i + 1 < p.exts.size(); ++i) {
      order.push_back(p.exts[i].first);
      types.insert(p.exts[i].first);
    }
    orders.insert(order);
    std::set<uint16_t> want = middle_with_sni;
    if (!with_sni) want.erase(0x0000);
    EXPECT_EQ(types, want);
    EXPECT_EQ(types.size(), order.size());  // no extension twice

    for (const auto& [type, hex] : fixed) EXPECT_EQ(*p.find(type), unhex(hex)) << std::hex << type;
    if (with_sni) {
      EXPECT_EQ(*p.find(0x0000), unhex("00120000" "0f" "7777772e6578616d706c652e636f6d"));
    }

    // supported_groups and key_share share their GREASE group.
    const Bytes& groups = *p.find(0x000a);
    ASSERT_EQ(groups.size(), 12u);
    const uint16_t g = be16(groups, 2);
    EXPECT_TRUE(isGrease(g));
    EXPECT_EQ(Bytes(groups.begin() + 4, groups.end()), unhex("11ec001d00170018"));
    EXPECT_EQ(be16(groups, 0), 10);

    const Bytes& ks = *p.find(0x0033);
    ASSERT_EQ(ks.size(), 2u + 0x04ed);
    EXPECT_EQ(be16(ks, 0), 0x04ed);
    EXPECT_EQ(be16(ks, 2), g);
    EXPECT_EQ(Bytes(ks.begin() + 4, ks.begin() + 7), unhex("000100"));
    EXPECT_EQ(Bytes(ks.begin() + 7, ks.begin() + 11), unhex("11ec04c0"));
    EXPECT_EQ(Bytes(ks.begin() + 11, ks.begin() + 11 + 1184), h.keys.mlkem.encaps);
    const Bytes hybrid_x(ks.begin() + 1195, ks.begin() + 1227);
    EXPECT_EQ(hybrid_x, h.keys.hybrid_x25519.pub);
    EXPECT_EQ(Bytes(ks.begin() + 1227, ks.begin() + 1231), unhex("001d0020"));
    const Bytes standalone(ks.begin() + 1231, ks.end());
    EXPECT_EQ(standalone, h.keys.x25519.pub);
    EXPECT_NE(standalone, hybrid_x);

    const Bytes& versions = *p.find(0x002b);
    ASSERT_EQ(versions.size(), 7u);
    EXPECT_EQ(versions[0], 6);
    EXPECT_TRUE(isGrease(be16(versions, 1)));
    EXPECT_EQ(Bytes(versions.begin() + 3, versions.end()), unhex("03040303"));

    // ECH GREASE: outer, HKDF-SHA256, AES-128-GCM or ChaCha20, a 32-byte key, a payload of
    // 144, 176, 208 or 240 bytes.
    const Bytes& ech = *p.find(0xfe0d);
    ASSERT_GE(ech.size(), 42u);
    EXPECT_EQ(Bytes(ech.begin(), ech.begin() + 3), unhex("000001"));
    EXPECT_TRUE(be16(ech, 3) == 1 || be16(ech, 3) == 3);
    EXPECT_EQ(be16(ech, 6), 32);
    const size_t payload = be16(ech, 40);
    EXPECT_EQ(ech.size(), 42 + payload);
    EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
    ech_payloads.insert(payload);

    // The sizes: 1696 bytes without SNI and with the smallest payload.
    const size_t want_size = 1696 + (with_sni ? 9 + 15 : 0) + (payload - 144);
    EXPECT_EQ(h.message.size(), want_size);
    if (!with_sni && payload == 144) {
      EXPECT_EQ(p.ext_block, 1587u);
    }
    EXPECT_EQ(p.find(0x0015), nullptr) << "no padding extension";
  }
  EXPECT_GT(orders.size(), 900u);
  EXPECT_EQ(ech_payloads.size(), 4u);
}

TEST(ChromeHello, TestHooksFixRandomAndKey) {
  HelloOptions o;
  o.fixed_random = Bytes(32, 7);
  o.fixed_x25519_priv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  o.offer_ed25519 = true;
  const Hello h = buildChromeHello(o);
  const Parsed p = parse(h.message);
  EXPECT_EQ(p.random, Bytes(32, 7));
  EXPECT_EQ(h.keys.x25519.pub, unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(*p.find(0x000d), unhex("0012040308040401050308050501080606010807"));
  EXPECT_EQ(p.find(0x0000), nullptr);  // no name, no SNI
  // Two hellos never share keys.
  const Hello other = buildChromeHello(HelloOptions{});
  EXPECT_NE(other.keys.mlkem.encaps, h.keys.mlkem.encaps);
  EXPECT_NE(other.keys.random, buildChromeHello(HelloOptions{}).keys.random);
}

}  // namespace
