// The rules the controller applies to texts and numbers: the endpoint port rewrite, the
// fallback hint, reading the status text and the connection state.
#include <gtest/gtest.h>

#include <limits>

#include "appcore/status_record.h"
#include "appcore/tunnel_request.h"

namespace quarlo::app {
namespace {

// Runs the rule functions on literal inputs, with no bridge, store or clock: the time comes in as
// a plain number. The port rewrite and the remembered-port check belong together, because both
// have to find the same port in the same Endpoint line. The status tests hand readStatus the text
// and an upSince variable that it may fill in, and the link test then judges hand-built records of
// the same type. Most tests go through a table of cases and print the failing input.
const QString kConf = QStringLiteral(
    "[Interface]\n"
    "PrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\n"
    "Address = 10.8.0.2/32\n"
    "Jc = 4\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cGVlciBrZXkgcGVlciBrZXkgcGVlciBrZXkgcGVlcms=\n"
    "Endpoint = 203.0.113.5:51820\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "PersistentKeepalive = 25\n");

TEST(EndpointPortRewrite, ChangesOnlyThePortOfTheFirstEndpointLine) {
  // The expected text differs from the input in one substring, so a change to any other line, be
  // it a key or the blank line, fails the comparison.
  QString expected = kConf;
  expected.replace(QStringLiteral("203.0.113.5:51820"), QStringLiteral("203.0.113.5:443"));
  EXPECT_EQ(rewriteEndpointPort(kConf, QStringLiteral("443")), expected);
  // An empty port means there is nothing to put in, and the text comes back unchanged.
  EXPECT_EQ(rewriteEndpointPort(kConf, QString()), kConf);

  struct Case {
    const char* conf;
    const char* port;
    const char* expected;
  };
  // Blanks after the port are dropped, while the line ending stays as it was, whether \r\n, \n or
  // none. An IPv6 address has colons of its own, so the port is what follows the closing bracket.
  // A line is left alone when its port is not a number or when other text follows it, as in
  // "h:51820 # main".
  const Case cases[] = {
      {"Endpoint = h.example:51820   \nX = 1\n", "443", "Endpoint = h.example:443\nX = 1\n"},
      {"Endpoint = h:51820\r\nX = 1\r\n", "443", "Endpoint = h:443\r\nX = 1\r\n"},
      {"Endpoint = h:51820\n\nX = 1", "443", "Endpoint = h:443\n\nX = 1"},
      {"  Endpoint=[2001:db8::1]:51820", "8443", "  Endpoint=[2001:db8::1]:8443"},
      {"Endpoint = a:1\nEndpoint = b:2\n", "443", "Endpoint = a:443\nEndpoint = b:2\n"},
      {"endpoint = h:51820\n", "443", "endpoint = h:51820\n"},  // case-sensitive
      {"Endpoint = h:port\n", "443", "Endpoint = h:port\n"},
      {"Endpoint = h:51820 # main\n", "443", "Endpoint = h:51820 # main\n"},
      {"[Interface]\n", "443", "[Interface]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewriteEndpointPort(QString::fromUtf8(c.conf), QString::fromUtf8(c.port)),
              QString::fromUtf8(c.expected))
        << c.conf;
  }
}

// A remembered port stays while it belongs to the configuration: one of the spare ports, or the
// port its Endpoint line names, read exactly as the rewrite reads it.
TEST(RememberedPort, BelongsWhereTheRewriteWouldFindIt) {
  struct Case {
    const char* what;
    const char* conf;
    const char* ports;
    const char* port;
    bool stays;
  };
  // The port has to match as a whole and in the right place: 443 does not belong to 4430, to
  // ListenPort or to the second Endpoint line, which the rewrite leaves alone. The spare ports are
  // a comma-separated list, and being in it is enough even if the Endpoint line names another
  // port.
  const Case cases[] = {
      {"line feeds", "[Peer]\nEndpoint = 203.0.113.5:443\nAllowedIPs = 0.0.0.0/0\n", "", "443", true},
      {"carriage returns and line feeds", "[Peer]\r\nEndpoint = 203.0.113.5:443\r\nAllowedIPs = 0.0.0.0/0\r\n", "",
       "443", true},
      {"no line break after the last line", "[Peer]\nEndpoint = 203.0.113.5:443", "", "443", true},
      {"trailing blanks", "Endpoint = 203.0.113.5:443  \t\r\n", "", "443", true},
      {"an IPv6 endpoint", "Endpoint = [2001:db8::1]:443\r\n", "", "443", true},
      {"one of the spare ports", "Endpoint = 203.0.113.5:51820\n", "8443,443", "443", true},
      {"another port in the line", "Endpoint = 203.0.113.5:51820\r\n", "8443", "443", false},
      {"a port that only begins like it", "Endpoint = 203.0.113.5:4430\n", "", "443", false},
      {"the port elsewhere in the text", "ListenPort = 443\nX = a:443\nEndpoint = h:51820\n", "", "443", false},
      {"a second peer's endpoint", "Endpoint = a:51820\nEndpoint = b:443\n", "", "443", false},
      {"no endpoint at all", "[Interface]\n", "", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rememberedPortStays(QString::fromUtf8(c.conf), QString::fromUtf8(c.ports), QString::fromUtf8(c.port)),
              c.stays)
        << c.what;
  }
  // Neither the colons of the address nor the carriage return may end up in the result.
  EXPECT_EQ(endpointPort(QStringLiteral("Endpoint = [fd00::1]:51820\r\n")), QStringLiteral("51820"));
  EXPECT_EQ(endpointPort(QStringLiteral("[Interface]\n")), QString());
}

TEST(FallbackHint, MarksTheRecordCompactlyAndKeepsMemberOrder) {
  struct Case {
    const char* fb;
    const char* hint;
    const char* expected;
  };
  // Only the hint "fb" together with a JSON object changes the text, which is then written out
  // again without spaces. An existing hint is replaced where it stands, and a new one goes last.
  // Otherwise the text comes back byte for byte, so the space in {"host": "h"} survives the hint
  // "kiv".
  const Case cases[] = {
      {"", "fb", ""},
      {R"({"host":"h"})", "fb", R"({"host":"h","hint":"fb"})"},
      {R"({ "z": 1, "host": "h.example",  "a": [1, 2] })", "fb", R"({"z":1,"host":"h.example","a":[1,2],"hint":"fb"})"},
      {R"({"hint":"x","host":"h"})", "fb", R"({"hint":"fb","host":"h"})"},
      {R"({"host": "h"})", "", R"({"host": "h"})"},
      {R"({"host": "h"})", "kiv", R"({"host": "h"})"},
      {R"({"name":"Дача"})", "fb", R"({"name":"Дача","hint":"fb"})"},
      {"not json", "fb", "not json"},
      {"[1,2]", "fb", "[1,2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(markFallbackHint(c.fb, c.hint), c.expected) << c.fb;
}

TEST(StatusText, SumsPeersTakesTheNewestHandshakeAndReadsThePort) {
  const qint64 now = 1'800'000'000;
  // Zero stands for a start that is not known yet.
  qint64 upSince = 0;
  const StatusRecord r = readStatus(
      "private_key=\n"  // a line the service never sends, still harmless
      "public_key=aa\n"
      "endpoint=198.51.100.7:51820\n"
      "last_handshake_time_sec=1799999900\n"
      "rx_bytes=1000\n"
      "tx_bytes=200\n"
      "public_key=bb\n"
      "endpoint=198.51.100.8:443\n"
      "last_handshake_time_sec=1799999990\n"
      "rx_bytes=24\n"
      "tx_bytes=oops\n"
      "no equals sign\n",
      "", now, upSince);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.mode, "kiv");
  // 1000 from the first peer and 24 from the second. In the tx sum below, "oops" is not a number
  // and adds nothing, which leaves 200.
  EXPECT_EQ(r.rx, 1024);
  EXPECT_EQ(r.tx, 200);
  // An age in seconds, not a time: the newer handshake is at 1799999990, ten seconds before now.
  EXPECT_EQ(r.hs, 10);
  EXPECT_EQ(r.port, QStringLiteral("443"));  // the last endpoint line read
  EXPECT_EQ(upSince, now);                   // found while unknown: counted from now
  EXPECT_EQ(r.since, now);
  EXPECT_TRUE(r.err.isEmpty());

  // A known start stays; the fallback channels name their mode; no handshake yet is nothing.
  upSince = now - 300;
  const StatusRecord fb = readStatus("mode=fb\n", "", now, upSince);
  EXPECT_EQ(fb.mode, "fb");
  EXPECT_EQ(fb.since, now - 300);
  EXPECT_FALSE(fb.hs.has_value());
  EXPECT_FALSE(fb.port.has_value());
  EXPECT_EQ(readStatus("mode=fb2\nlast_handshake_time_sec=1799999999\n", "", now, upSince).mode, "fb2");
  EXPECT_EQ(readStatus("endpoint=[2001:db8::5]:8443\n", "", now, upSince).port, QStringLiteral("8443"));

  // Sums beyond the range stop at its ends instead of wrapping round.
  const StatusRecord huge = readStatus(
      "rx_bytes=9223372036854775807\nrx_bytes=5\ntx_bytes=-9223372036854775807\ntx_bytes=-9\n", "", now, upSince);
  // Adding 5 to the largest qint64 would overflow, which is undefined for signed numbers, so the
  // sum has to be checked before it is made.
  EXPECT_EQ(huge.rx, std::numeric_limits<qint64>::max());
  EXPECT_EQ(huge.tx, std::numeric_limits<qint64>::min());
}

TEST(StatusText, EmptyTextIsNoTunnelWithTheLibrarysError) {
  // Any start other than 0 will do here; it has to come through the call untouched.
  qint64 upSince = 123;
  const StatusRecord r = readStatus("", "Служба quarlo не отвечает", 1000, upSince);
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.err, QStringLiteral("Служба quarlo не отвечает"));
  EXPECT_EQ(upSince, 123);  // only a bring-up or a take-down changes it
  EXPECT_EQ(readStatus("", "", 1000, upSince).err, QString());
}

TEST(LinkState, FollowsHandshakeAgeAndTimeSinceUp) {
  const qint64 t = 10'000;
  // A record of a running tunnel: since is a point in time, hs the age of the last handshake in
  // seconds, or nothing if there was none.
  auto up = [](qint64 since, std::optional<qint64> hs) {
    StatusRecord r;
    r.on = true;
    r.since = since;
    r.hs = hs;
    return r;
  };
  struct Case {
    StatusRecord status;
    bool busy;
    Link expected;
  };
  // A handshake younger than 180 s means on, whatever the busy flag says. Without one, the time
  // since the start decides: up to 60 s is connecting, from 61 s on it is stuck. So a handshake
  // age of 180 gives connecting 10 s after the start and stuck after 600 s. Busy turns off into
  // connecting when there is no tunnel.
  const Case cases[] = {
      {StatusRecord{}, false, Link::off},
      {StatusRecord{}, true, Link::connecting},
      {up(t - 60, std::nullopt), false, Link::connecting},
      {up(t - 61, std::nullopt), false, Link::stuck},
      {up(t - 600, 179), false, Link::on},
      {up(t - 600, 180), false, Link::stuck},
      {up(t - 10, 180), false, Link::connecting},
      {up(t - 600, 0), true, Link::on},
  };
  for (const Case& c : cases) {
    // An age of -1 in the message stands for no handshake.
    EXPECT_EQ(linkOf(c.status, c.busy, t), c.expected)
        << "since " << t - c.status.since << " hs " << c.status.hs.value_or(-1);
  }
  EXPECT_EQ(linkName(Link::stuck), "stuck");
}

}  // namespace
}  // namespace quarlo::app
