#include "tls13/chrome_hello.h"

#include <array>
#include <utility>
#include <vector>

#include "platform/ip.h"

namespace proxy::tls13 {
namespace {

void put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void append(Bytes& b, View v) { b.insert(b.end(), v.begin(), v.end()); }

struct Ext {
  uint16_t type;
  Bytes data;
};

uint16_t random16() {
  uint8_t r[2];
  crypto::randomBytes(r);
  return uint16_t(r[0] | r[1] << 8);
}

// Uniform in [0, n) by rejection, n small.
size_t randomBelow(size_t n) {
  const uint32_t limit = uint32_t(0x10000 - 0x10000 % n);
  for (;;) {
    const uint32_t r = random16();
    if (r < limit) return r % n;
  }
}

Bytes sniData(const std::string& name) {
  Bytes d;
  put16(d, name.size() + 3);
  d.push_back(0);
  put16(d, name.size());
  append(d, crypto::view(name));
  return d;
}

Bytes keyShareData(uint16_t grease_group, const HelloKeys& k) {
  Bytes shares;
  put16(shares, grease_group);
  put16(shares, 1);
  shares.push_back(0);
  put16(shares, kGroupX25519MlKem768);
  put16(shares, k.mlkem.encaps.size() + k.hybrid_x25519.pub.size());
  append(shares, k.mlkem.encaps);
  append(shares, k.hybrid_x25519.pub);
  put16(shares, kGroupX25519);
  put16(shares, k.x25519.pub.size());
  append(shares, k.x25519.pub);
  Bytes d;
  put16(d, shares.size());
  append(d, shares);
  return d;
}

// A GREASE encrypted_client_hello: random suite choice, config id, a real X25519 public key as
// the encapsulated key and a random payload of one of four lengths.
Bytes echGreaseData() {
  Bytes d{0x00, 0x00, 0x01, 0x00};
  uint8_t pick[2];
  crypto::randomBytes(pick);
  d.push_back((pick[0] & 1) ? 0x03 : 0x01);
  d.push_back(pick[1]);
  const Bytes enc = crypto::x25519Generate().pub;
  put16(d, enc.size());
  append(d, enc);
  const size_t payload = 128 + 32 * randomBelow(4) + 16;
  Bytes p(payload);
  crypto::randomBytes(p);
  put16(d, payload);
  append(d, p);
  return d;
}

}  // namespace

uint16_t greaseFrom(uint16_t seed) { return uint16_t(((seed & 0xF0) | 0x0A) * 0x0101); }

std::string sniFor(const std::string& server_name) {
  std::string name = server_name;
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string bare = name;
  if (bare.size() > 1 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (const auto zone = bare.find('%'); zone != std::string::npos) bare.resize(zone);
  if (platform::parseAddress(bare).ok()) return "";
  return name;
}

Hello buildChromeHello(const HelloOptions& o) {
  Hello h;
  HelloKeys& k = h.keys;
  k.random.resize(32);
  if (o.fixed_random && o.fixed_random->size() == 32)
    k.random = *o.fixed_random;
  else
    crypto::randomBytes(k.random);
  if (o.fixed_x25519_priv && o.fixed_x25519_priv->size() == crypto::kX25519)
    k.x25519 = {*o.fixed_x25519_priv, crypto::x25519Public(*o.fixed_x25519_priv)};
  else
    k.x25519 = crypto::x25519Generate();
  k.hybrid_x25519 = crypto::x25519Generate();
  k.mlkem = crypto::mlkem768::generate();

  const uint16_t g_cipher = greaseFrom(random16()), g_group = greaseFrom(random16());
  const uint16_t seed1 = random16();
  uint16_t seed2 = random16();
  const uint16_t g_ext1 = greaseFrom(seed1);
  if (greaseFrom(seed2) == g_ext1) seed2 ^= 0x1010;
  const uint16_t g_ext2 = greaseFrom(seed2), g_version = greaseFrom(random16());

  std::vector<Ext> middle;
  const std::string sni = sniFor(o.server_name);
  if (!sni.empty()) middle.push_back({0x0000, sniData(sni)});
  middle.push_back({0x0017, {}});
  middle.push_back({0xff01, {0x00}});
  {
    Bytes d;
    put16(d, 10);
    for (uint16_t g : {g_group, kGroupX25519MlKem768, kGroupX25519, uint16_t(0x0017), uint16_t(0x0018)}) put16(d, g);
    middle.push_back({0x000a, d});
  }
  middle.push_back({0x000b, {0x01, 0x00}});
  middle.push_back({0x0023, {}});
  middle.push_back({0x0010, {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'}});
  middle.push_back({0x0005, {0x01, 0x00, 0x00, 0x00, 0x00}});
  {
    std::vector<uint16_t> algs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
    if (o.offer_ed25519) algs.push_back(0x0807);
    Bytes d;
    put16(d, algs.size() * 2);
    for (uint16_t a : algs) put16(d, a);
    middle.push_back({0x000d, d});
  }
  middle.push_back({0x0012, {}});
  middle.push_back({0x0033, keyShareData(g_group, k)});
  middle.push_back({0x002d, {0x01, 0x01}});
  middle.push_back({0x002b, {0x06, uint8_t(g_version >> 8), uint8_t(g_version), 0x03, 0x04, 0x03, 0x03}});
  middle.push_back({0x001b, {0x02, 0x00, 0x02}});
  middle.push_back({0x44cd, {0x00, 0x03, 0x02, 'h', '2'}});
  middle.push_back({0xfe0d, echGreaseData()});

  // A fresh uniform order for each connection (Fisher-Yates).
  for (size_t i = middle.size() - 1; i > 0; --i) std::swap(middle[i], middle[randomBelow(i + 1)]);

  Bytes exts;
  auto put_ext = [&](uint16_t type, View data) {
    put16(exts, type);
    put16(exts, data.size());
    append(exts, data);
  };
  put_ext(g_ext1, {});
  for (const auto& e : middle) put_ext(e.type, e.data);
  const uint8_t one_zero = 0;
  put_ext(g_ext2, View(&one_zero, 1));

  Bytes body{0x03, 0x03};
  append(body, k.random);
  body.push_back(kSessionId);
  body.insert(body.end(), kSessionId, 0);
  const uint16_t ciphers[] = {g_cipher, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                              0xcca9,   0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  put16(body, sizeof ciphers);
  for (uint16_t c : ciphers) put16(body, c);
  body.push_back(0x01);
  body.push_back(0x00);
  put16(body, exts.size());
  append(body, exts);

  h.message = {0x01, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  append(h.message, body);
  return h;
}

}  // namespace proxy::tls13
