// REALITY's authentication: the session ID against vectors computed independently (Python's
// cryptography package, from the protocol notes), the certificate check's DER reading, and the
// whole check against openssl s_server serving a certificate whose signature field carries
// HMAC-SHA512(auth_key, key), a real certificate, and an untrusted one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "reality/auth.h"
#include "reality/client.h"
#include "reality/spider.h"
#include "http/browser.h"
#include "tls_server.h"

namespace {

using namespace proxy;
using namespace proxy::reality;
using crypto::Bytes;
using tls13::CertVerdict;
using State = tls13::Client::State;

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

const Bytes kClientPriv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes kServerPriv = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Bytes kServerPub = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const Bytes kAuthKey = unhex("68e5a4d6fbfc0f93477d737fbdd45bd5f81578fbd172327b6db8e963e2ba4a3c");
constexpr uint32_t kTime = 1767225600;

Bytes random32() {
  Bytes r(32);
  for (size_t i = 0; i < 32; ++i) r[i] = uint8_t(i);
  return r;
}

// The notes' minimal ClientHello: random 00..1f, zero session ID, one suite, no extensions.
Bytes minimalHello() {
  Bytes m = unhex("010000490303");
  const Bytes r = random32();
  m.insert(m.end(), r.begin(), r.end());
  m.push_back(0x20);
  m.insert(m.end(), 32, 0);
  const Bytes tail = unhex("000213010100");
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}

// The server's side, written from the notes apart from the client code: open the session ID
// with the message's session ID zeroed as associated data.
bool serverOpens(const Bytes& sent, Bytes& plain) {
  Bytes shared;
  if (!crypto::x25519(kServerPriv, crypto::x25519Public(kClientPriv), shared)) return false;
  const Bytes r(sent.begin() + 6, sent.begin() + 38);
  const Bytes key = crypto::hkdfExpand(crypto::HashAlg::sha256,
                                       crypto::hkdfExtract(crypto::HashAlg::sha256, Bytes(r.begin(), r.begin() + 20), shared),
                                       crypto::view("REALITY"), 32);
  Bytes aad = sent;
  std::fill(aad.begin() + 39, aad.begin() + 71, 0);
  return crypto::aeadOpen(crypto::Aead::aes256gcm, key, Bytes(r.begin() + 20, r.end()), aad,
                          Bytes(sent.begin() + 39, sent.begin() + 71), plain);
}

TEST(RealityAuth, SessionIdMatchesTheVectors) {
  EXPECT_EQ(crypto::x25519Public(kServerPriv), kServerPub);
  const Bytes plain = sessionPlaintext(kClientVersion, kTime, unhex("0123456789abcdef"));
  EXPECT_EQ(plain, unhex("1a071c006955b9000123456789abcdef"));
  Bytes m = minimalHello();
  ASSERT_EQ(m.size(), 77u);
  Bytes key;
  ASSERT_TRUE(sealSessionId(m, kClientPriv, kServerPub, plain, key));
  EXPECT_EQ(key, kAuthKey);
  EXPECT_EQ(Bytes(m.begin() + 39, m.begin() + 71), unhex("1619ddd164dcba21361002d9a21507bf134c8a411cd2d11e265b75a62d18e038"));
  Bytes back;
  ASSERT_TRUE(serverOpens(m, back));
  EXPECT_EQ(back, plain);
  // Any other byte of the message is authenticated too.
  for (size_t at : {size_t(1), size_t(6), size_t(37), size_t(72), size_t(75)}) {
    Bytes changed = m;
    changed[at] ^= 1;
    EXPECT_FALSE(serverOpens(changed, back)) << at;
  }
  // A short ID shorter than 8 bytes is left-aligned and zero-filled.
  const Bytes short_plain = sessionPlaintext(kClientVersion, kTime, unhex("ab12"));
  EXPECT_EQ(Bytes(short_plain.begin() + 8, short_plain.end()), unhex("ab12000000000000"));
  // No secret from the zero key: nothing is sealed.
  Bytes untouched = minimalHello();
  EXPECT_FALSE(sealSessionId(untouched, kClientPriv, Bytes(32, 0), plain, key));
  EXPECT_EQ(untouched, minimalHello());
  EXPECT_EQ(crypto::hmac(crypto::HashAlg::sha512, kAuthKey, unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")),
            unhex("b393ce0d664a88657f0d1b8bef84cb8281b3f980e66c4d3bdb40aaf948bc0b67"
                  "668fb1cff4e8517a58478e0430ac6253bd6f43b58706b8fca5e5fe1a4edc2259"));
}

class RealityServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quarlo-reality-XXXXXX";
    dir_ = mkdtemp(tmpl);
    real_ = tlstest::makeCerts(dir_ + "/real", "ed25519", "cover.test");
    ec_ = tlstest::makeCerts(dir_ + "/ec", "ec", "cover.test");
    // The server's certificate: self-signed Ed25519, its signature field replaced.
    const std::string key = dir_ + "/reality.key", der = dir_ + "/reality.der";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ED25519 -out " + key + " 2>/dev/null && openssl req -x509 -new -key " +
                           key + " -subj /CN=r -days 2 -outform DER -out " + der + " 2>/dev/null").c_str()), 0);
    std::string bytes = tlstest::readAll(der);
    Bytes cert(bytes.begin(), bytes.end());
    Bytes pub, sig;
    ASSERT_TRUE(ed25519Parts(cert, pub, sig));
    ASSERT_EQ(sig.size(), 64u);
    const Bytes mac = crypto::hmac(crypto::HashAlg::sha512, kAuthKey, pub);
    std::copy(mac.begin(), mac.end(), cert.end() - 64);
    std::ofstream(dir_ + "/modified.der", std::ios::binary).write(reinterpret_cast<const char*>(cert.data()), long(cert.size()));
    ASSERT_EQ(std::system(("openssl x509 -inform DER -in " + dir_ + "/modified.der -out " + dir_ + "/modified.pem").c_str()), 0);
    modified_ = tlstest::Certs{dir_ + "/modified-run", "", "", dir_ + "/modified.pem", key};
    std::filesystem::create_directories(modified_.dir);
    modified_der_ = cert;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  struct Run {
    State state;
    CertVerdict::Kind verdict;
    std::string error;
  };
  // One connection with the fixed random and key, so the authentication key is kAuthKey.
  static Run connect(const tlstest::Certs& served, const std::string& roots, const Bytes& server_pub = kServerPub) {
    tlstest::SServer server(served, "TLS_AES_128_GCM_SHA256");
    RealitySecurity s;
    s.serverName = "cover.test";
    std::copy(server_pub.begin(), server_pub.end(), s.publicKey.begin());
    const Bytes sid = unhex("0123456789abcdef");
    std::copy(sid.begin(), sid.end(), s.shortId.begin());
    reality::ClientSetup setup;
    setup.unix_time = kTime;
    setup.roots_pem = roots;
    setup.fixed_random = random32();
    setup.fixed_x25519_priv = kClientPriv;
    setup.offer_ed25519 = true;
    tls13::Client c(clientOptions(s, setup));
    const int fd = tlstest::connectLoopback(server.port());
    EXPECT_TRUE(c.start());
    tlstest::pump(c, fd, [&] { return c.state() == State::open; });
    // The sealed session ID opens on the server's side to the values sealed.
    Bytes plain;
    EXPECT_TRUE(server_pub != kServerPub || serverOpens(c.sentHello(), plain));
    if (server_pub == kServerPub) {
      EXPECT_EQ(plain, unhex("1a071c006955b9000123456789abcdef"));
    }
    close(fd);
    return {c.state(), c.verdict(), c.error()};
  }

  static inline std::string dir_;
  static inline tlstest::Certs real_, ec_, modified_;
  static inline Bytes modified_der_;
};

TEST_F(RealityServer, CertificateVerdicts) {
  {
    SCOPED_TRACE("the server knows the key");
    const Run r = connect(modified_, "");
    EXPECT_EQ(r.state, State::open) << r.error;
    EXPECT_EQ(r.verdict, CertVerdict::authenticated);
  }
  {
    SCOPED_TRACE("a real certificate a root vouches for");
    const Run r = connect(real_, real_.ca_pem);
    EXPECT_EQ(r.state, State::open) << r.error;
    EXPECT_EQ(r.verdict, CertVerdict::trusted);
    const Run ec = connect(ec_, ec_.ca_pem);
    EXPECT_EQ(ec.verdict, CertVerdict::trusted) << ec.error;
  }
  {
    SCOPED_TRACE("an untrusted certificate");
    const Run r = connect(real_, ec_.ca_pem);
    EXPECT_EQ(r.state, State::failed);
    EXPECT_NE(r.error.find("не прошёл проверку"), std::string::npos) << r.error;
  }
  {
    SCOPED_TRACE("another server key: the HMAC no longer matches and the certificate is no real one");
    const Run r = connect(modified_, real_.ca_pem, crypto::x25519Public(Bytes(32, 5)));
    EXPECT_EQ(r.state, State::failed);
    EXPECT_NE(r.verdict, CertVerdict::authenticated);
  }
}

TEST_F(RealityServer, DerReading) {
  Bytes pub, sig;
  ASSERT_TRUE(ed25519Parts(modified_der_, pub, sig));
  EXPECT_EQ(pub.size(), 32u);
  EXPECT_EQ(Bytes(modified_der_.end() - 64, modified_der_.end()), sig);
  // An EC certificate is no Ed25519 one; a cut or extended certificate reads as nothing.
  const std::string ec_pem = tlstest::readAll(ec_.cert);
  ASSERT_EQ(std::system(("openssl x509 -in " + ec_.cert + " -outform DER -out " + dir_ + "/ec.der").c_str()), 0);
  const std::string ec = tlstest::readAll(dir_ + "/ec.der");
  EXPECT_FALSE(ed25519Parts(Bytes(ec.begin(), ec.end()), pub, sig));
  for (size_t cut : {size_t(1), size_t(10), size_t(64), modified_der_.size() - 1}) {
    EXPECT_FALSE(ed25519Parts(Bytes(modified_der_.begin(), modified_der_.begin() + long(cut)), pub, sig)) << cut;
  }
  Bytes longer = modified_der_;
  longer.push_back(0);
  EXPECT_FALSE(ed25519Parts(longer, pub, sig));
  // The check itself: right key authenticates, any other key does not.
  EXPECT_EQ(checkCertificate({modified_der_}, kAuthKey, "", "").kind, CertVerdict::authenticated);
  EXPECT_EQ(checkCertificate({modified_der_}, Bytes(32, 1), ec_.ca_pem, "").kind, CertVerdict::rejected);
}

// A real site on a real certificate: nghttpd (HTTP/2 over TLS) with the test CA's chain.
TEST_F(RealityServer, SpiderVisitsARealSiteLikeABrowser) {
  const std::string docs = dir_ + "/htdocs";
  std::filesystem::create_directories(docs);
  const std::string page = "<html><a href=\"/about\">a</a><a href=\"https://cover.test/news\">n</a>"
                           "<a href=\"/style.css\">c</a><a href=\"mailto:x\">m</a>" + std::string(50000, ' ') + "</html>";
  std::ofstream(docs + "/index.html") << page;
  const std::string log = dir_ + "/nghttpd.log";
  auto spawn = [&](std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      for (auto& x : args) argv.push_back(x.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  };
  // nghttpd offers only P-256 for its own TLS (a HelloRetryRequest for this ClientHello), so
  // TLS ends in front of it with OpenSSL's defaults and nghttpd gets the HTTP/2 bytes.
  const uint16_t h2c = tlstest::freePort();
  const pid_t nghttpd = spawn({"nghttpd", "-v", "--no-tls", "-a", "127.0.0.1", "-d", docs, std::to_string(h2c)});
  for (int i = 0; i < 200; ++i) {
    const int t = tlstest::connectLoopback(h2c);
    if (t >= 0) {
      close(t);
      break;
    }
    usleep(10000);
  }
  // The site's TLS as OpenSSL ends it, then as our server side sending its certificate
  // compressed (as many real sites do for a ClientHello offering brotli).
  for (const auto compression : {std::optional<proxy::testing::Compression>{}, std::optional(proxy::testing::Compression::brotli)}) {
    SCOPED_TRACE(compression ? "compressed certificate" : "plain certificate");
    tlstest::TlsFront front(ec_, h2c, compression);
    const int fd = tlstest::connectLoopback(front.port());
    ASSERT_GE(fd, 0);

    RealitySecurity s;
    s.serverName = "cover.test";
    std::copy(kServerPub.begin(), kServerPub.end(), s.publicKey.begin());
    reality::ClientSetup setup;
    setup.roots_pem = ec_.ca_pem;
    tls13::Client c(clientOptions(s, setup));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(tlstest::pump(c, fd, [&] { return c.state() == State::open; })) << c.error();
    EXPECT_EQ(c.verdict(), CertVerdict::trusted);

    Spider spider("cover.test", "/", 0);
    ASSERT_TRUE(spider.start());
    ASSERT_TRUE(tlstest::pump(c, fd, [&] {
      const Bytes in = c.takeData();
      if (!in.empty()) {
        EXPECT_TRUE(spider.receive(in));
      }
      const Bytes out = spider.takeOutput();
      if (!out.empty()) c.write(out);
      return spider.done();
    })) << c.error();
    EXPECT_EQ(spider.status(), 200);
    EXPECT_EQ(spider.bodyBytes(), page.size());
    EXPECT_EQ(spider.links(), (std::vector<std::string>{"/about", "/news"}));
    close(fd);
  }
  kill(nghttpd, SIGTERM);
  waitpid(nghttpd, nullptr, 0);

  // What the site saw: the navigate set, the empty padding cookie, no fetch-only headers.
  const std::string seen = tlstest::readAll(log);
  for (const char* line : {":path: /", ":authority: cover.test", "cookie: padding=", "sec-fetch-mode: navigate",
                                  "sec-fetch-dest: document", "sec-fetch-user: ?1", "sec-fetch-site: none",
                                  "upgrade-insecure-requests: 1", "cache-control: max-age=0", "priority: u=0, i",
                                  "user-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64)"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen.substr(0, 3000);
  EXPECT_EQ(seen.find("pragma"), std::string::npos);
}

TEST(Browser, VersionAndBrands) {
  // 2026-01-13 with no lag: 35 days behind means one release behind 144; later dates move on.
  EXPECT_EQ(http::chromeMajor(1768262400, 0.0), 143);
  EXPECT_EQ(http::chromeMajor(1768262400 + 86400L * 70, 0.0), 145);
  EXPECT_LT(http::chromeMajor(1768262400 + 86400L * 70, 0.99), 145);
  EXPECT_EQ(http::clientHintBrands(144),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  EXPECT_NE(http::userAgent(150).find("Chrome/150.0.0.0 Safari/537.36"), std::string::npos);
}

}  // namespace
