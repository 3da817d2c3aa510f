/*
 * Feeds small configuration texts through parseConf and on to keyHex, resolve, uapi and split, and
 * checks parsed fields, exact error texts and the rendered device settings. Most tests start from
 * baseConf, a valid text into which they insert further interface or peer lines. Checks are spread
 * over the stages: parsing wants the required keys and readable addresses, resolve judges the
 * endpoint, and uapi judges keys and values. Where a test expects rendered text, resolve has run
 * first on the same Conf and written its Endpoint. SplitPorts needs none of this and is tested on
 * plain strings.
 */
#include "tunnel/conf.h"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

using namespace std::string_literals;

// 32 bytes 0x00..0x1f, and 32 bytes 0xff.
constexpr const char* kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kPrivHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kPub = "//////////////////////////////////////////8=";
constexpr const char* kPubHex = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// The extra interface lines land after DNS, still inside [Interface], and the extra peer lines
// land at the very end, inside [Peer]. Both follow the base's own lines, so a repeated key shows
// what a later line does: another Endpoint replaces the first, while another AllowedIPs adds to
// the routes. The entry not-an-ip is part of the base, so parsing has to get past it in each test
// that expects success.
std::string baseConf(const std::string& extraIface = "", const std::string& extraPeer = "") {
  return std::string("[Interface]\nPrivateKey = ") + kPriv +
         "\nAddress = 10.8.0.5/24, fd00::5/64\nDNS = 10.8.0.1, not-an-ip, fd00::1\n" + extraIface +
         "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = 192.0.2.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n" +
         extraPeer;
}

std::vector<std::string> texts(const std::vector<IpPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.text());
  return out;
}

TEST(ParseConf, ReadsTheRecognisedKeys) {
  auto r = parseConf(baseConf("MTU = 1420\nListenPort = 5000\nJc = 4\n"));
  ASSERT_TRUE(r.ok()) << r.error.text;
  const Conf& c = r.value;
  EXPECT_EQ(texts(c.Addresses), (std::vector<std::string>{"10.8.0.5/24", "fd00::5/64"}));
  // Three DNS entries are given and two remain: not-an-ip is dropped without failing the parse,
  // unlike a bad Address or AllowedIPs entry.
  ASSERT_EQ(c.DNS.size(), 2u);
  EXPECT_EQ(c.DNS[0].text(), "10.8.0.1");
  EXPECT_EQ(c.DNS[1].text(), "fd00::1");
  EXPECT_EQ(c.MTU, 1420);
  EXPECT_EQ(texts(c.Routes), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  // Keys are looked up in lower case whatever their spelling in the text, but values keep theirs,
  // which matters for base64.
  EXPECT_EQ(c.get("privatekey"), kPriv);
  EXPECT_EQ(c.get("listenport"), "5000");
  EXPECT_EQ(c.get("jc"), "4");
  // The peer map holds the whole line as written, comma and space included; the separate prefixes
  // are in Routes.
  EXPECT_EQ(c.peer.at("allowedips"), "0.0.0.0/0, ::/0");
}

TEST(ParseConf, LineEndsCommentsAndCaseDoNotMatter) {
  std::string plain = baseConf("Jc = 3\n");
  std::string noisy = "# leading comment\r\n[INTERFACE]\r\nprivatekey=" + std::string(kPriv) +
                      "   # trailing\r\n  ADDRESS = 10.8.0.5/24, fd00::5/64\r\ndns=10.8.0.1,not-an-ip,fd00::1\r\n"
                      "JC = 3\r\n\r\n[peer]\r\npublicKEY = " + kPub +
                      "\r\nendpoint = 192.0.2.7:51820 # the server\r\nAllowedIps=0.0.0.0/0,::/0\r\n";
  auto a = parseConf(plain);
  auto b = parseConf(noisy);
  ASSERT_TRUE(a.ok() && b.ok()) << a.error.text << b.error.text;
  EXPECT_EQ(texts(a.value.Addresses), texts(b.value.Addresses));
  EXPECT_EQ(a.value.DNS, b.value.DNS);
  EXPECT_EQ(a.value.Routes, b.value.Routes);
  EXPECT_EQ(a.value.iface, b.value.iface);
  // The peer maps are not compared whole, because allowedips keeps its text as written and the two
  // inputs differ in the space after the comma.
  EXPECT_EQ(a.value.peer.at("publickey"), b.value.peer.at("publickey"));
  EXPECT_EQ(a.value.peer.at("endpoint"), b.value.peer.at("endpoint"));
}

TEST(ParseConf, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", kErrIncomplete},
      {"no private key", "[Interface]\nAddress=10.0.0.2/32\n[Peer]\nPublicKey=x\nEndpoint=h:1\n", kErrIncomplete},
      {"no public key", "[Interface]\nPrivateKey=x\n[Peer]\nEndpoint=h:1\n", kErrIncomplete},
      {"no endpoint", "[Interface]\nPrivateKey=x\n[Peer]\nPublicKey=x\n", kErrIncomplete},
      {"keys in an unknown section", "[Other]\nPrivateKey=x\n[Peer]\nPublicKey=x\nEndpoint=h:1\n", kErrIncomplete},
      {"bad address", baseConf("Address = 10.0.0.300/24\n"), "неверный IP-адрес \"10.0.0.300\""},
      {"bad allowed ip", baseConf("", "AllowedIPs = 10.0.0.0/33\n"),
       "неверная длина префикса в \"10.0.0.0/33\""},
  };
  for (const auto& c : cases) {
    auto r = parseConf(c.text);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error.text, c.error) << c.name;
  }
}

TEST(ParseConf, AddressWithANulIsNoAddress) {
  for (const std::string& line : {"AllowedIPs = 10.0.0.1\0junk"s, "AllowedIPs = 10.0.0.0\0/8"s}) {
    EXPECT_FALSE(parseConf(baseConf("", line + "\n")).ok());
  }
  EXPECT_FALSE(parseConf(baseConf("Address = 10.8.0.9\0x/24\n"s)).ok());
}

TEST(ParseConf, MtuAndRoutesEdgeCases) {
  // A missing MTU and one that is not a number both give 1280; neither is an error.
  EXPECT_EQ(parseConf(baseConf()).value.MTU, 1280);
  EXPECT_EQ(parseConf(baseConf("MTU = big\n")).value.MTU, 1280);
  auto r = parseConf(baseConf("", "AllowedIPs = 10.0.0.7/24, 192.168.1.9, fd00::1\n"));
  ASSERT_TRUE(r.ok()) << r.error.text;
  // A later AllowedIPs line appends; the map keeps its last text.
  EXPECT_EQ(texts(r.value.Routes),
            (std::vector<std::string>{"0.0.0.0/0", "::/0", "10.0.0.0/24", "192.168.1.9/32", "fd00::1/128"}));
  EXPECT_EQ(r.value.peer.at("allowedips"), "10.0.0.7/24, 192.168.1.9, fd00::1");
}

// A second [Peer] header does not start a new peer. Its lines go into the same map, so the
// endpoint is replaced while the public key, not given again, stays from the first section.
TEST(ParseConf, SecondPeerOverwritesTheFirst) {
  auto r = parseConf(baseConf("", "[Peer]\nEndpoint = 198.51.100.1:443\nPersistentKeepalive = 10\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.peer.at("endpoint"), "198.51.100.1:443");
  EXPECT_EQ(r.value.peer.at("publickey"), kPub);
  EXPECT_EQ(r.value.peer.at("persistentkeepalive"), "10");
}

TEST(KeyHex, DecodesOnlyThirtyTwoByteStandardBase64) {
  EXPECT_EQ(keyHex(kPriv).value, kPrivHex);
  EXPECT_EQ(keyHex(kPub).value, kPubHex);
  // In order: nothing, only three bytes, missing padding, more text after the padding, a character
  // of the URL-safe alphabet, 31 bytes, and padding in the middle. All get the same message.
  for (const char* bad : {"", "AAAA", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=AAAA",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",
                          "AAECAwQF=gcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}) {
    auto r = keyHex(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error.text, kErrBadKey) << bad;
  }
}

TEST(Uapi, RendersTheDeviceSettingsInOrder) {
  // The settings are written as H1, JC, Jmin, S1 but come out as jc, s1, h1, so uapi sets the
  // order, not the text. Jmin has an empty value and is left out.
  auto r = parseConf(baseConf("H1 = 1234\nJC = 4\nJmin = \nS1 = 15\n", "PresharedKey = " + std::string(kPriv) + "\n"));
  ASSERT_TRUE(r.ok());
  Conf c = r.value;
  ASSERT_TRUE(resolve(c).ok());
  auto text = uapi(c);
  ASSERT_TRUE(text.ok()) << text.error.text;
  // No PersistentKeepalive was given, so the 25 is the default. The default routes appear
  // undivided here; only split turns them into halves, for the routing table.
  EXPECT_EQ(text.value, std::string("private_key=") + kPrivHex +
                            "\njc=4\ns1=15\nh1=1234\nreplace_peers=true\npublic_key=" + kPubHex +
                            "\npreshared_key=" + kPrivHex +
                            "\nendpoint=192.0.2.7:51820\npersistent_keepalive_interval=25\n"
                            "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

TEST(Uapi, BadKeysFail) {
  // The base text has a valid PublicKey, and the later AAAA overrides it. Parsing and resolving
  // still succeed, because keys are decoded only when uapi renders them.
  for (auto [iface, peer] : {std::pair<std::string, std::string>{"", "PresharedKey = short\n"},
                             {"", "PublicKey = AAAA\n"}}) {
    auto r = parseConf(baseConf(iface, peer));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(resolve(r.value).ok());
    EXPECT_EQ(uapi(r.value).error.text, kErrBadKey);
  }
  auto r = parseConf("[Interface]\nPrivateKey = nope\n[Peer]\nPublicKey = x\nEndpoint = 1.2.3.4:5\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(uapi(r.value).error.text, kErrBadKey);
}

// The literal "5\x0e" "6" is in two pieces because a hex escape takes in all hex digits that
// follow, so \x0e6 would be read as one character. The NUL is appended as a char because a string
// built from a plain literal would end before it.
TEST(Uapi, ControlCharactersInValuesPassedAsWrittenFail) {
  // A carriage return or a NUL inside a value could end the line for another reader of the
  // text, and the rest would pass for a setting of its own.
  for (auto [iface, peer] : {std::pair<std::string, std::string>{"Jc = 4\rfwmark=1\n", ""},
                             {"H1 = 5\x0e" "6\n", ""},
                             {std::string("S1 = 1") + '\0' + "\n", ""},
                             {"", "PersistentKeepalive = 25\rlisten_port=1\n"}}) {
    // Parsing lets the control characters through; the refusal comes from uapi, where the value
    // would become part of a line.
    auto r = parseConf(baseConf(iface, peer));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(resolve(r.value).ok());
    EXPECT_EQ(uapi(r.value).error.text, kErrBadValue) << iface << peer;
  }
}

TEST(Uapi, KeepaliveAsWritten) {
  auto r = parseConf(baseConf("", "PersistentKeepalive = 7\n"));
  ASSERT_TRUE(resolve(r.value).ok());
  // The newlines on both sides match the whole line, so a value such as 70 would not pass for 7.
  EXPECT_NE(uapi(r.value).value.find("\npersistent_keepalive_interval=7\n"), std::string::npos);
}

TEST(Resolve, EndpointForms) {
  struct Case {
    std::string endpoint;
    std::string want;  // "" = error expected
  };
  // An IPv4-mapped IPv6 address comes out as plain IPv4, and a name comes out as an address. A
  // port must be present, numeric and at most 65535, so 70000 fails. Without brackets the port in
  // fd00::7:443 cannot be told from the address, so that fails as well.
  const Case cases[] = {
      {"192.0.2.7:51820", "192.0.2.7:51820"},
      {"[fd00::7]:443", "[fd00::7]:443"},
      {"[::ffff:192.0.2.9]:443", "192.0.2.9:443"},
      {"localhost:53", "127.0.0.1:53"},
      {"192.0.2.7", ""},
      {"192.0.2.7:port", ""},
      {"192.0.2.7:70000", ""},
      {"fd00::7:443", ""},
      {"no-such-host.invalid:1", ""},
      // Everything after a NUL would go unread by the C library's parser and resolver.
      {"192.0.2.7\0.5:51820"s, ""},
      {"localhost\0.example:53"s, ""},
  };
  for (const auto& c : cases) {
    // This Endpoint follows the base's and replaces it. Parsing accepts even the malformed ones,
    // which leaves the verdict to resolve.
    auto r = parseConf(baseConf("", "Endpoint = " + c.endpoint + "\n"));
    ASSERT_TRUE(r.ok()) << c.endpoint;
    auto ep = resolve(r.value);
    if (c.want.empty()) {
      EXPECT_FALSE(ep.ok()) << c.endpoint;
      EXPECT_FALSE(ep.error.text.empty()) << c.endpoint;
    } else {
      ASSERT_TRUE(ep.ok()) << c.endpoint << ": " << ep.error.text;
      EXPECT_EQ(r.value.Endpoint, c.want);
    }
  }
}

TEST(Split, DefaultRoutesBecomeHalves) {
  auto routes = parseConf(baseConf("", "AllowedIPs = 10.0.0.7/24\n")).value.Routes;
  // Two /1 halves cover the same addresses as a default route but are more specific, so they win
  // over an existing default without replacing it. Other prefixes pass through unchanged, in their
  // place.
  EXPECT_EQ(texts(split(routes)),
            (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "10.0.0.0/24"}));
}

TEST(SplitPorts, TrimsAndDropsEmptyEntries) {
  // Spaces are trimmed and the empty entry between the two commas disappears. Entries are not
  // checked for being numbers, as abc below shows.
  EXPECT_EQ(SplitPorts(" 443 ,, 8443 "), (std::vector<std::string>{"443", "8443"}));
  EXPECT_EQ(SplitPorts(""), std::vector<std::string>{});
  EXPECT_EQ(SplitPorts("abc"), std::vector<std::string>{"abc"});
}

}  // namespace
}  // namespace tunnel
