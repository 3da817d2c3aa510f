// The fallback record and the core configuration built from it.
#include <gtest/gtest.h>

#include "tunnel/fallback.h"

namespace tunnel {
namespace {

// 32 bytes, URL-safe base64 without padding, with both URL-safe characters in it.
constexpr const char* kPub = "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08";

TEST(ParseFB, ReadsTheRecordAndRefusesWhatIsMissingOrMistyped) {
  // Unknown members such as hint and other are ignored. The key k is far too short to be valid but
  // passes, because ParseFB only reads it; XrayConfig decodes it later.
  auto full = ParseFB(R"({"host":"fb.example","port":443,"pub":"k","sid":"ab12","sni":"www.example.com",)"
                      R"("id":"u","alt":{"port":8443,"path":"/x"},"use_alt":true,"hint":"fb","other":[1]})");
  ASSERT_TRUE(full.ok()) << full.error.text;
  const FB& fb = full.value;
  EXPECT_EQ(fb.host, "fb.example");
  EXPECT_EQ(fb.port, 443);
  EXPECT_EQ(fb.pub, "k");
  EXPECT_EQ(fb.sid, "ab12");
  EXPECT_EQ(fb.sni, "www.example.com");
  EXPECT_EQ(fb.id, "u");
  ASSERT_TRUE(fb.alt.has_value());
  EXPECT_EQ(fb.alt->port, 8443);
  EXPECT_EQ(fb.alt->path, "/x");
  EXPECT_TRUE(fb.use_alt);
  // An alt of null counts as absent, where a string in its place is an error.
  EXPECT_FALSE(ParseFB(R"({"host":"h","port":1,"id":"u","alt":null})").value.alt.has_value());

  // A port has to be a whole number that fits 16 bits, so "443", 443.5, 70000 and -1 fail in the
  // decoder. Port 0 fits but counts as missing and gives the incomplete message. A bare null is
  // read as a record with nothing in it, so it is incomplete too, while an array is a type error.
  struct Case {
    const char* text;
    std::string error;  // exact, or "json" for any decoder message
  } cases[] = {
      {"not json", "json"},
      {"", "json"},
      {R"({"host":"h","port":1)", "json"},
      {R"({"host":"h","port":"443","id":"u"})", "json"},
      {R"({"host":"h","port":443.5,"id":"u"})", "json"},
      {R"({"host":"h","port":70000,"id":"u"})", "json"},
      {R"({"host":"h","port":-1,"id":"u"})", "json"},
      {R"({"host":1,"port":1,"id":"u"})", "json"},
      {R"({"host":"h","port":1,"id":"u","alt":"8443"})", "json"},
      {R"(["host"])", "json"},
      {R"({"port":443,"id":"u"})", kErrFbIncomplete},
      {R"({"host":"","port":443,"id":"u"})", kErrFbIncomplete},
      {R"({"host":"h","id":"u"})", kErrFbIncomplete},
      {R"({"host":"h","port":0,"id":"u"})", kErrFbIncomplete},
      {R"({"host":"h","port":443})", kErrFbIncomplete},
      {"null", kErrFbIncomplete},
  };
  for (const auto& c : cases) {
    auto r = ParseFB(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.error == "json") {
      // The wording of decoder messages belongs to the JSON library, so the test asks only that
      // there is one and that it is not the message for missing fields.
      EXPECT_NE(r.error.text, kErrFbIncomplete) << c.text;
      EXPECT_FALSE(r.error.text.empty()) << c.text;
    } else {
      EXPECT_EQ(r.error.text, c.error) << c.text;
    }
  }
}

// Fixes everything except the key, the short ID and the alternative transport, so a case names
// only what it varies. The main port is 443 here.
quarlo::Result<proxy::Config> config(const std::string& pub, const std::string& sid,
                                     std::optional<FBAlt> alt = std::nullopt, bool useAlt = false) {
  return XrayConfig("quarlo-tcp", 1380, "203.0.113.7", 443, pub, sid, "www.example.com", "user-id", alt, useAlt);
}

TEST(XrayConfig, KeysAndShortIds) {
  // A short ID is up to 16 hex digits, filled into 8 bytes from the front with zeros after it:
  // ab12 gives ab 12 and six zero bytes. Upper case is accepted and an empty ID gives all zeros.
  // An odd count (abc), digits that are not hex (zz) and 18 digits, which would be nine bytes, are
  // refused.
  struct Case {
    std::string pub, sid;
    std::string error;  // "" when valid
    std::array<uint8_t, 8> shortId{};
  } cases[] = {
      {kPub, "", "", {}},
      {kPub, "ab12", "", {0xab, 0x12}},
      {kPub, "0123456789abcdef", "", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {kPub, "AB12", "", {0xab, 0x12}},
      {kPub, "0123456789abcdef0", kErrFbShortId},
      {kPub, "abc", kErrFbShortId},
      {kPub, "zz", kErrFbShortId},
      {kPub, "0123456789abcdef01", kErrFbShortId},
      {"3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=", "", kErrFbKey},  // standard alphabet, padded
      {"3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08=", "", kErrFbKey},  // padded
      {"3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IKw", "", kErrFbKey},    // 31 bytes
      {"3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08A", "", kErrFbKey},  // 33 bytes
      {"", "", kErrFbKey},
  };
  for (const auto& c : cases) {
    auto r = config(c.pub, c.sid);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error.text, c.error) << c.pub << " / " << c.sid;
      // A refused case has no configuration to look into.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.pub << " / " << c.sid << ": " << r.error.text;
    // std::get throws if the outbound carries another kind of security, so this line also checks
    // the kind.
    const auto& reality = std::get<proxy::RealitySecurity>(r.value.outbounds.at(0).stream.security);
    EXPECT_EQ(reality.shortId, c.shortId) << c.sid;
  }
}

TEST(XrayConfig, BuildsEverySettingOfTheChannel) {
  auto r = config(kPub, "ab12");
  ASSERT_TRUE(r.ok());
  const proxy::Config& c = r.value;

  // The entries are read by position below, so their order is part of what is tested.
  ASSERT_EQ(c.app.size(), 4u);
  const auto& log = std::get<proxy::LogSettings>(c.app[0]);
  EXPECT_EQ(log.errorLog, proxy::LogType::none);
  EXPECT_EQ(log.severity, proxy::Severity::warning);
  EXPECT_EQ(log.accessLog, proxy::LogType::none);
  EXPECT_TRUE(std::holds_alternative<proxy::DispatcherSettings>(c.app[1]));
  EXPECT_TRUE(std::holds_alternative<proxy::InboundManagerSettings>(c.app[2]));
  EXPECT_TRUE(std::holds_alternative<proxy::OutboundManagerSettings>(c.app[3]));

  ASSERT_EQ(c.inbounds.size(), 1u);
  const proxy::Inbound& in = c.inbounds[0];
  EXPECT_EQ(in.tag, "tun");
  EXPECT_EQ(in.tun.name, "quarlo-tcp");
  EXPECT_EQ(in.tun.mtu, 1380);
  EXPECT_TRUE(in.sniffing.enabled);
  EXPECT_EQ(in.sniffing.destOverride, (std::vector<std::string>{"http", "tls", "quic"}));
  EXPECT_TRUE(in.sniffing.routeOnly);

  ASSERT_EQ(c.outbounds.size(), 1u);
  const proxy::Outbound& out = c.outbounds[0];
  EXPECT_EQ(out.tag, "fb");
  EXPECT_EQ(out.vless.address, "203.0.113.7");
  EXPECT_EQ(out.vless.port, 443);
  ASSERT_EQ(out.vless.users.size(), 1u);
  EXPECT_EQ(out.vless.users[0].id, "user-id");
  EXPECT_EQ(out.vless.users[0].encryption, "none");
  EXPECT_EQ(out.vless.users[0].flow, "xtls-rprx-vision");
  EXPECT_TRUE(std::holds_alternative<proxy::TcpTransport>(out.stream.transport));
  const auto& reality = std::get<proxy::RealitySecurity>(out.stream.security);
  EXPECT_EQ(reality.fingerprint, "chrome");
  EXPECT_EQ(reality.serverName, "www.example.com");
  // Checking both ends of the 32-byte array would show a key that was shifted or cut short.
  EXPECT_EQ(reality.publicKey[0], 0xde);  // "3p7b" is de 9e db
  EXPECT_EQ(reality.publicKey[31], 0x4f);
  EXPECT_EQ(reality.spiderX, "/");
  EXPECT_EQ(reality.spiderY, (std::array<int64_t, 10>{}));
}

// The alternative needs three things at once: a record of it, a port other than 0, and use_alt.
// The loop at the end takes away one at a time, and each time the result falls back to plain TCP
// on port 443.
TEST(XrayConfig, AlternativeTransportOnlyWithItsPort) {
  auto alt = config(kPub, "", FBAlt{8443, "/xhttp"}, true);
  ASSERT_TRUE(alt.ok());
  const auto& out = alt.value.outbounds[0];
  const auto& split = std::get<proxy::SplitHttpTransport>(out.stream.transport);
  EXPECT_EQ(split.path, "/xhttp");
  EXPECT_EQ(split.mode, "auto");
  // The alternative's own port replaces the 443 given by config(). The flow is empty on this
  // transport, whereas plain TCP sets one, but the security layer stays the same.
  EXPECT_EQ(out.vless.port, 8443);
  EXPECT_EQ(out.vless.users[0].flow, "");
  EXPECT_TRUE(std::holds_alternative<proxy::RealitySecurity>(out.stream.security));

  // Asked for without a port, or not asked for: the main transport and port.
  for (auto r : {config(kPub, "", FBAlt{0, "/xhttp"}, true), config(kPub, "", FBAlt{8443, "/xhttp"}, false),
                 config(kPub, "", std::nullopt, true)}) {
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::holds_alternative<proxy::TcpTransport>(r.value.outbounds[0].stream.transport));
    EXPECT_EQ(r.value.outbounds[0].vless.port, 443);
    EXPECT_EQ(r.value.outbounds[0].vless.users[0].flow, "xtls-rprx-vision");
  }
}

}  // namespace
}  // namespace tunnel
