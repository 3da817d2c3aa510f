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
