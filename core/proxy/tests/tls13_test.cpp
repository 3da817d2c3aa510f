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
      SServer server(certs_[kind], suite);
      const int fd = connectLoopback(server.port());
      ASSERT_GE(fd, 0);
      Client c(options(certs_[kind]));
      ASSERT_TRUE(c.start());
      ASSERT_TRUE(pump(c, fd, [&] { return c.state() == State::open; })) << has(c, server.output());
      EXPECT_EQ(c.cipher(), id);
      EXPECT_EQ(c.group(), 0x001d);
      EXPECT_EQ(c.verdict(), proxy::tls13::CertVerdict::trusted);

      ASSERT_TRUE(c.write(proxy::crypto::view("from-our-client\n")));
      ASSERT_TRUE(pump(c, fd, [] { return false; }, 100) || true);
      EXPECT_TRUE(server.waitOutput("from-our-client")) << server.output();
      server.type("from-s_server");
      std::string got;
      ASSERT_TRUE(pump(c, fd, [&] {
        const auto d = c.takeData();
        got.append(d.begin(), d.end());
        return got.find("from-s_server\n") != std::string::npos;
      })) << has(c, got);
      close(fd);
    }
  }
}

TEST_F(Tls13, KeyUpdateAndLargeWritesBothWays) {
  SServer server(certs_["ec"], "TLS_AES_256_GCM_SHA384");
  const int fd = connectLoopback(server.port());
  Client c(options(certs_["ec"]));
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(pump(c, fd, [&] { return c.state() == State::open; })) << has(c, server.output());

  // The server moves its keys and asks us to move ours ("K"); data after it still decrypts,
  // and the server decrypts what we send with our moved keys. (s_server reads a command only
  // as a line of its own, so each line waits until the last one was read.)
  server.type("K");
  ASSERT_TRUE(pump(c, fd, [&] { return c.peerKeyUpdates() == 1; })) << has(c, server.output());
  server.type("after-server-update");
  std::string got;
  ASSERT_TRUE(pump(c, fd, [&] {
    const auto d = c.takeData();
    got.append(d.begin(), d.end());
    return got.find("after-server-update\n") != std::string::npos;
  })) << has(c, got);
  EXPECT_EQ(c.peerKeyUpdates(), 1);
  ASSERT_TRUE(c.write(proxy::crypto::view("after-our-answer\n")));
  pump(c, fd, [] { return false; }, 50);
  EXPECT_TRUE(server.waitOutput("after-our-answer")) << server.output();

  // Our own update, and a write of several full records after it.
  ASSERT_TRUE(c.keyUpdate(true));
  std::string big(40000, 'x');
  big += "-end-of-big\n";
  ASSERT_TRUE(c.write(proxy::crypto::view(big)));
  pump(c, fd, [] { return false; }, 100);
  EXPECT_TRUE(server.waitOutput("-end-of-big")) << server.output().substr(0, 300);
  // Its answer to our request is a KeyUpdate of its own.
  server.type("still-readable");
  got.clear();
  ASSERT_TRUE(pump(c, fd, [&] {
    const auto d = c.takeData();
    got.append(d.begin(), d.end());
    return got.find("still-readable\n") != std::string::npos;
  })) << has(c, got);
  EXPECT_EQ(c.peerKeyUpdates(), 2);
  close(fd);
}

TEST_F(Tls13, EndOfStreamBothWays) {
  {
    // A web server's page ends with close_notify ("-www" closes that way after one answer).
    SServer server(certs_["ec"], "TLS_AES_128_GCM_SHA256", {"-www"});
    const int fd = connectLoopback(server.port());
    Client c(options(certs_["ec"]));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.write(proxy::crypto::view("GET / HTTP/1.0\r\n\r\n")) == false);  // not before the handshake
    ASSERT_TRUE(pump(c, fd, [&] { return c.state() == State::open; }));
    ASSERT_TRUE(c.write(proxy::crypto::view("GET / HTTP/1.0\r\n\r\n")));
    std::string got;
    ASSERT_TRUE(pump(c, fd, [&] {
      const auto d = c.takeData();
      got.append(d.begin(), d.end());
      return c.state() == State::peerClosed;
    })) << has(c, got);
    EXPECT_NE(got.find("HTTP/1.0 200 ok"), std::string::npos) << got;
    EXPECT_NE(got.find("</HTML>"), std::string::npos) << got;
    EXPECT_FALSE(c.closedWithoutNotify());
    EXPECT_TRUE(c.error().empty());
    close(fd);
  }
  {
    // The server closes TCP after a whole record without close_notify ("Q"): the end of the
    // stream too, every byte before it delivered.
    SServer server(certs_["ec"], "TLS_AES_128_GCM_SHA256");
    const int fd = connectLoopback(server.port());
    Client c(options(certs_["ec"]));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(pump(c, fd, [&] { return c.state() == State::open; }));
    server.type("last-line");
    std::string got;
    ASSERT_TRUE(pump(c, fd, [&] {
      const auto d = c.takeData();
      got.append(d.begin(), d.end());
      return got.find("last-line\n") != std::string::npos;
    }));
    server.type("Q");
    ASSERT_TRUE(pump(c, fd, [&] { return c.state() == State::peerClosed; })) << has(c, server.output());
    EXPECT_TRUE(c.error().empty());
    EXPECT_TRUE(c.closedWithoutNotify());
    close(fd);
  }
  {
    // We end it: the server sees a clean close.
    SServer server(certs_["ec"], "TLS_AES_128_GCM_SHA256");
    const int fd = connectLoopback(server.port());
    Client c(options(certs_["ec"]));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(pump(c, fd, [&] { return c.state() == State::open; }));
    c.close();
    EXPECT_TRUE(c.writeClosed());
    EXPECT_FALSE(c.write(proxy::crypto::view("late")));
    pump(c, fd, [] { return false; }, 100);
    EXPECT_TRUE(server.waitOutput("DONE")) << server.output();
    EXPECT_EQ(server.output().find("error"), std::string::npos) << server.output();
    close(fd);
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
    SServer server(certs_["ec"], "TLS_AES_128_GCM_SHA256");
    const int fd = connectLoopback(server.port());
    ClientOptions o = options(certs_["ec"], r.host);
    o.roots_pem = r.roots;
    Client c(o);
    ASSERT_TRUE(c.start());
    EXPECT_FALSE(pump(c, fd, [&] { return c.state() == State::open; }));
    EXPECT_EQ(c.state(), State::failed);
    EXPECT_NE(c.error().find(r.error), std::string::npos) << c.error();
    // The refusal went out as an alert (bad_certificate), which the server reports.
    pump(c, fd, [] { return false; }, 50);
    EXPECT_TRUE(server.waitOutput("bad certificate", 2000)) << server.output();
    close(fd);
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
  SServer server(certs_["ec"], "TLS_AES_128_GCM_SHA256", {"-groups", "P-256"});
  const int fd = connectLoopback(server.port());
  Client c(options(certs_["ec"]));
  ASSERT_TRUE(c.start());
  EXPECT_FALSE(pump(c, fd, [&] { return c.state() == State::open; }));
  EXPECT_EQ(c.state(), State::failed);
  EXPECT_NE(c.error().find("HelloRetryRequest"), std::string::npos) << c.error();
  close(fd);
}
