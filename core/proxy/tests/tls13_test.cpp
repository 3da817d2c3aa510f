// Our TLS 1.3 client against OpenSSL's s_server on loopback: every suite with ECDSA, RSA and
// Ed25519 certificates, data both ways, KeyUpdate both ways, close_notify both ways, and the
// certificate refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tls_server.h"

namespace {

using proxy::tls13::Client;
using proxy::tls13::ClientOptions;
using namespace tlstest;
using State = Client::State;

std::string has(const Client& c, const std::string& s) { return c.error() + " / " + s; }

class Tls13 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quarlo-tls13-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* kind : {"ec", "rsa", "ed25519"}) certs_[kind] = makeCerts(dir_ + "/" + kind, kind, "tls.test");
    other_ = makeCerts(dir_ + "/other", "ec", "tls.test");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static ClientOptions options(const Certs& c, const std::string& host = "tls.test") {
    ClientOptions o;
    o.hello.server_name = host;
    o.hello.offer_ed25519 = true;  // harmless for the others; s_server needs it for Ed25519
    o.roots_pem = c.ca_pem;
    o.verify_host = host;
    return o;
  }

  // A connection to s_server with our client, the handshake not yet run.
  struct Session {
    SServer server;
    int fd;
    Client c;
    Session(const Certs& certs, const std::string& suite, const std::vector<std::string>& extra = {},
            ClientOptions o = {})
        : server(certs, suite, extra), fd(connectLoopback(server.port())),
          c(o.hello.server_name.empty() ? options(certs) : std::move(o)) {}
    ~Session() { close(fd); }
    bool handshake() { return c.start() && pump(c, fd, [&] { return c.state() == State::open; }); }
    // Application data read until it holds needle (all of it in got).
    bool readUntil(const std::string& needle, std::string& got) {
      return pump(c, fd, [&] {
        const auto d = c.takeData();
        got.append(d.begin(), d.end());
        return got.find(needle) != std::string::npos;
      });
    }
  };

  static inline std::string dir_;
  static inline std::map<std::string, Certs> certs_;
  static inline Certs other_;
};

TEST_F(Tls13, EverySuiteAndCertificateCarriesDataBothWays) {
  const std::pair<const char*, uint16_t> suites[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301}, {"TLS_AES_256_GCM_SHA384", 0x1302}, {"TLS_CHACHA20_POLY1305_SHA256", 0x1303}};
  for (const char* kind : {"ec", "rsa", "ed25519"}) {
    for (const auto& [suite, id] : suites) {
      SCOPED_TRACE(std::string(kind) + " " + suite);
      Session s(certs_[kind], suite);
      ASSERT_GE(s.fd, 0);
      ASSERT_TRUE(s.handshake()) << has(s.c, s.server.output());
      EXPECT_EQ(s.c.cipher(), id);
      EXPECT_EQ(s.c.group(), 0x001d);
      EXPECT_EQ(s.c.verdict(), proxy::tls13::CertVerdict::trusted);

      ASSERT_TRUE(s.c.write(proxy::crypto::view("from-our-client\n")));
      ASSERT_TRUE(pump(s.c, s.fd, [] { return false; }, 100) || true);
      EXPECT_TRUE(s.server.waitOutput("from-our-client")) << s.server.output();
      s.server.type("from-s_server");
      std::string got;
      ASSERT_TRUE(s.readUntil("from-s_server\n", got)) << has(s.c, got);
    }
  }
}

TEST_F(Tls13, KeyUpdateAndLargeWritesBothWays) {
  Session s(certs_["ec"], "TLS_AES_256_GCM_SHA384");
  ASSERT_TRUE(s.handshake()) << has(s.c, s.server.output());

  // The server moves its keys and asks us to move ours ("K"); data after it still decrypts,
  // and the server decrypts what we send with our moved keys. (s_server reads a command only
  // as a line of its own, so each line waits until the last one was read.)
  s.server.type("K");
  ASSERT_TRUE(pump(s.c, s.fd, [&] { return s.c.peerKeyUpdates() == 1; })) << has(s.c, s.server.output());
  s.server.type("after-server-update");
  std::string got;
  ASSERT_TRUE(s.readUntil("after-server-update\n", got)) << has(s.c, got);
  EXPECT_EQ(s.c.peerKeyUpdates(), 1);
  ASSERT_TRUE(s.c.write(proxy::crypto::view("after-our-answer\n")));
  pump(s.c, s.fd, [] { return false; }, 50);
  EXPECT_TRUE(s.server.waitOutput("after-our-answer")) << s.server.output();

  // Our own update, and a write of several full records after it.
  ASSERT_TRUE(s.c.keyUpdate(true));
  std::string big(40000, 'x');
  big += "-end-of-big\n";
  ASSERT_TRUE(s.c.write(proxy::crypto::view(big)));
  pump(s.c, s.fd, [] { return false; }, 100);
  EXPECT_TRUE(s.server.waitOutput("-end-of-big")) << s.server.output().substr(0, 300);
  // Its answer to our request is a KeyUpdate of its own.
  s.server.type("still-readable");
  got.clear();
  ASSERT_TRUE(s.readUntil("still-readable\n", got)) << has(s.c, got);
  EXPECT_EQ(s.c.peerKeyUpdates(), 2);
}

TEST_F(Tls13, EndOfStreamBothWays) {
  {
    // A web server's page ends with close_notify ("-www" closes that way after one answer).
    Session s(certs_["ec"], "TLS_AES_128_GCM_SHA256", {"-www"});
    ASSERT_TRUE(s.c.start());
    ASSERT_TRUE(s.c.write(proxy::crypto::view("GET / HTTP/1.0\r\n\r\n")) == false);  // not before the handshake
    ASSERT_TRUE(pump(s.c, s.fd, [&] { return s.c.state() == State::open; }));
    ASSERT_TRUE(s.c.write(proxy::crypto::view("GET / HTTP/1.0\r\n\r\n")));
    std::string got;
    ASSERT_TRUE(pump(s.c, s.fd, [&] {
      const auto d = s.c.takeData();
      got.append(d.begin(), d.end());
      return s.c.state() == State::peerClosed;
    })) << has(s.c, got);
    EXPECT_NE(got.find("HTTP/1.0 200 ok"), std::string::npos) << got;
    EXPECT_NE(got.find("</HTML>"), std::string::npos) << got;
    EXPECT_FALSE(s.c.closedWithoutNotify());
    EXPECT_TRUE(s.c.error().empty());
  }
  {
    // The server closes TCP after a whole record without close_notify ("Q"): the end of the
    // stream too, every byte before it delivered.
    Session s(certs_["ec"], "TLS_AES_128_GCM_SHA256");
    ASSERT_TRUE(s.handshake());
    s.server.type("last-line");
    std::string got;
    ASSERT_TRUE(s.readUntil("last-line\n", got));
    s.server.type("Q");
    ASSERT_TRUE(pump(s.c, s.fd, [&] { return s.c.state() == State::peerClosed; })) << has(s.c, s.server.output());
    EXPECT_TRUE(s.c.error().empty());
    EXPECT_TRUE(s.c.closedWithoutNotify());
  }
  {
    // We end it: the server sees a clean close.
    Session s(certs_["ec"], "TLS_AES_128_GCM_SHA256");
    ASSERT_TRUE(s.handshake());
    s.c.close();
    EXPECT_TRUE(s.c.writeClosed());
    EXPECT_FALSE(s.c.write(proxy::crypto::view("late")));
    pump(s.c, s.fd, [] { return false; }, 100);
    EXPECT_TRUE(s.server.waitOutput("DONE")) << s.server.output();
    EXPECT_EQ(s.server.output().find("error"), std::string::npos) << s.server.output();
  }
}

TEST_F(Tls13, RefusesCertificatesItCannotTrust) {
  struct Row {
    const char* what;
    std::string roots, host;
    const char* error;
  };
  const Row rows[] = {
      {"another authority", other_.ca_pem, "tls.test", "не прошёл проверку"},
      {"another host name", certs_["ec"].ca_pem, "other.test", "не прошёл проверку"},
      {"no readable root", "garbage", "tls.test", "корневого"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ClientOptions o = options(certs_["ec"], r.host);
    o.roots_pem = r.roots;
    Session s(certs_["ec"], "TLS_AES_128_GCM_SHA256", {}, o);
    EXPECT_FALSE(s.handshake());
    EXPECT_EQ(s.c.state(), State::failed);
    EXPECT_NE(s.c.error().find(r.error), std::string::npos) << s.c.error();
    // The refusal went out as an alert (bad_certificate), which the server reports.
    pump(s.c, s.fd, [] { return false; }, 50);
    EXPECT_TRUE(s.server.waitOutput("bad certificate", 2000)) << s.server.output();
  }
}

}  // namespace

namespace {

// A plaintext handshake record around one message.
proxy::crypto::Bytes handshakeRecord(uint8_t type, const proxy::crypto::Bytes& body) {
  proxy::crypto::Bytes m{type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return proxy::tls13::plainRecord(proxy::tls13::kHandshake, 0x0303, m);
}

// A HelloRetryRequest: a ServerHello whose random is SHA-256("HelloRetryRequest"), with the
// extensions given after the version.
proxy::crypto::Bytes retryRequest(const proxy::crypto::View session_id, const proxy::crypto::Bytes& extensions) {
  proxy::crypto::Bytes b{0x03, 0x03};
  const auto random = proxy::crypto::hash(proxy::crypto::HashAlg::sha256, proxy::crypto::view("HelloRetryRequest"));
  b.insert(b.end(), random.begin(), random.end());
  b.push_back(uint8_t(session_id.size()));
  b.insert(b.end(), session_id.begin(), session_id.end());
  const proxy::crypto::Bytes rest{0x13, 0x01, 0x00, 0x00, uint8_t(extensions.size() + 6), 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  b.insert(b.end(), rest.begin(), rest.end());
  b.insert(b.end(), extensions.begin(), extensions.end());
  return handshakeRecord(proxy::tls13::kServerHello, b);
}

}  // namespace

// A server asking for another ClientHello (REALITY never does): refused with its own error and
// a handshake_failure alert, never read as a ServerHello and never answered with a second
// ClientHello. Scripted answers, then a real s_server that takes only P-256.
TEST_F(Tls13, RefusesAHelloRetryRequest) {
  namespace t = proxy::tls13;
  struct Row {
    const char* what;
    proxy::crypto::Bytes extensions;  // after supported_versions
    bool echo_session = true;
  };
  const Row rows[] = {
      {"asks for P-256", {0x00, 0x33, 0x00, 0x02, 0x00, 0x17}},
      {"a cookie and no key_share", {0x00, 0x2c, 0x00, 0x06, 0x00, 0x04, 'c', 'o', 'o', 'k'}},
      {"names a group we sent a share for", {0x00, 0x33, 0x00, 0x02, 0x00, 0x1d}},
      {"another session ID", {0x00, 0x33, 0x00, 0x02, 0x00, 0x17}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Client c(options(certs_["ec"]));
    ASSERT_TRUE(c.start());
    c.takeOutput();
    const proxy::crypto::Bytes other(32, 7);
    const proxy::crypto::View sid = r.echo_session
                                        ? proxy::crypto::View(c.sentHello()).subspan(t::kHelloSessionIdOffset, t::kSessionId)
                                        : proxy::crypto::View(other);
    EXPECT_FALSE(c.receive(retryRequest(sid, r.extensions)));
    EXPECT_EQ(c.state(), State::failed);
    EXPECT_NE(c.error().find("HelloRetryRequest"), std::string::npos) << c.error();
    EXPECT_EQ(c.takeOutput(), t::plainRecord(t::kAlert, 0x0303, proxy::crypto::Bytes{2, 40}));
  }
  Session s(certs_["ec"], "TLS_AES_128_GCM_SHA256", {"-groups", "P-256"});
  EXPECT_FALSE(s.handshake());
  EXPECT_EQ(s.c.state(), State::failed);
  EXPECT_NE(s.c.error().find("HelloRetryRequest"), std::string::npos) << s.c.error();
}
