// Our REALITY client against our test server, loopback only: every suite with the hybrid and
// the plain X25519 key exchange, VLESS over it; the server's refusals (wrong short ID, key or
// name) sending the client to a cover site with a real certificate or an untrusted one; and
// the server closing on a client that skips its ChangeCipherSpec.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "reality/client.h"
#include "stream.h"
#include "vision.h"
#include "xudp.h"
#include "tls_server.h"

namespace {

using namespace proxy;
using crypto::Bytes;
using tls13::CertVerdict;
using State = tls13::Client::State;

const char* kPrivB64 = "XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os";
const Bytes kPriv = {0x5d, 0xab, 0x08, 0x7e, 0x62, 0x4a, 0x8a, 0x4b, 0x79, 0xe1, 0x7f, 0x8b, 0x83, 0x80, 0x0e, 0xe6,
                     0x6f, 0x3b, 0xb1, 0x29, 0x26, 0x18, 0xb6, 0xfd, 0x1c, 0x2f, 0x8b, 0x27, 0xff, 0x88, 0xe0, 0xeb};
const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// One echo connection on loopback.
struct Echo {
  int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::thread thread;
  Echo() {
    port = tlstest::bindLoopback(listen_fd);
    listen(listen_fd, 4);
    thread = std::thread([this] {
      const int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[65536];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) send(fd, buf, size_t(n), MSG_NOSIGNAL);
      close(fd);
    });
  }
  ~Echo() {
    shutdown(listen_fd, SHUT_RDWR);
    thread.join();
    close(listen_fd);
  }
};

class FallbackServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quarlo-fbserver-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cover_ = tlstest::makeCerts(dir_ + "/cover", "ec", "cover.test");
    stranger_ = tlstest::makeCerts(dir_ + "/stranger", "ec", "cover.test");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void TearDown() override { stop(); }

  void start(uint16_t cover_port, std::vector<std::string> extra = {}) {
    port_ = tlstest::freePort();
    log_ = dir_ + "/server-" + std::to_string(port_) + ".log";
    std::vector<std::string> args = {QUARLO_FALLBACK_SERVER, "--listen", "127.0.0.1:" + std::to_string(port_), "--key",
                                     kPrivB64, "--short-id", "0123456789abcdef", "--server-name", "cover.test",
                                     "--cover", "127.0.0.1:" + std::to_string(cover_port), "--user", kUser, "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 300 && tlstest::readAll(log_).find("listening") == std::string::npos; ++i) usleep(10000);
    ASSERT_NE(tlstest::readAll(log_).find("listening"), std::string::npos);
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  static RealitySecurity settings(const Bytes& server_priv = kPriv, const std::string& short_id = "0123456789abcdef",
                                  const std::string& name = "cover.test") {
    RealitySecurity s;
    s.serverName = name;
    const Bytes pub = crypto::x25519Public(server_priv);
    std::copy(pub.begin(), pub.end(), s.publicKey.begin());
    for (size_t i = 0; i + 1 < short_id.size(); i += 2) s.shortId[i / 2] = uint8_t(std::stoi(short_id.substr(i, 2), nullptr, 16));
    return s;
  }

  static inline std::string dir_;
  static inline tlstest::Certs cover_, stranger_;
  uint16_t port_ = 0;
  std::string log_;
  pid_t pid_ = -1;
};

Bytes vlessTcp(uint16_t port) {
  Bytes h = {0x00, 0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38, 0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b,
             0x00, 0x01, uint8_t(port >> 8), uint8_t(port), 0x01, 127, 0, 0, 1};
  return h;
}

TEST_F(FallbackServer, EverySuiteAndKeyExchangeCarriesVless) {
  struct Run {
    uint16_t suite;
    const char* group;
    uint16_t group_id;
    const char* certificate;  // compressed: the keyed certificate read back from brotli
  };
  std::vector<Run> runs;
  for (uint16_t suite : {uint16_t(0x1301), uint16_t(0x1302), uint16_t(0x1303)})
    for (const auto& [group, id] : {std::pair{"hybrid", 0x11ec}, std::pair{"x25519", 0x001d}})
      runs.push_back({suite, group, uint16_t(id), "plain"});
  runs.push_back({0x1301, "hybrid", 0x11ec, "brotli"});
  for (const Run& run : runs) {
    const uint16_t suite = run.suite, id = run.group_id;
    char s[8];
    std::snprintf(s, sizeof s, "%04x", suite);
    SCOPED_TRACE(std::string(s) + " " + run.group + " " + run.certificate);
    start(1, {"--suite", s, "--group", run.group, "--certificate", run.certificate});
    Echo echo;
    tls13::Client c(reality::clientOptions(settings()));
    const int fd = tlstest::connectLoopback(port_);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(tlstest::pump(c, fd, [&] { return c.state() == State::open; })) << c.error() << tlstest::readAll(log_);
    EXPECT_EQ(c.verdict(), CertVerdict::authenticated);
    EXPECT_EQ(c.cipher(), suite);
    EXPECT_EQ(c.group(), id);

    Bytes req = vlessTcp(echo.port);
    const std::string payload(70000, 'p');
    req.insert(req.end(), payload.begin(), payload.end());
    ASSERT_TRUE(c.write(req));
    std::string got;
    ASSERT_TRUE(tlstest::pump(c, fd, [&] {
      const Bytes d = c.takeData();
      got.append(d.begin(), d.end());
      return got.size() >= 2 + payload.size();
    })) << c.error() << tlstest::readAll(log_);
    EXPECT_EQ(got.substr(0, 2), std::string("\0\0", 2));
    EXPECT_EQ(got.substr(2), payload);
    // Our end: the echo ends, and the server's close_notify follows.
    c.close();
    EXPECT_TRUE(tlstest::pump(c, fd, [&] { return c.state() == State::peerClosed; })) << c.error();
    EXPECT_FALSE(c.closedWithoutNotify());
    close(fd);
    stop();
    const std::string log = tlstest::readAll(log_);
    EXPECT_NE(log.find("authenticated suite=" + std::string(s)), std::string::npos) << log;
    EXPECT_EQ(log.find("certificate=brotli") != std::string::npos, std::string(run.certificate) == "brotli") << log;
  }
}

TEST_F(FallbackServer, RefusedClientsMeetTheCoverSite) {
  struct Row {
    const char* what;
    RealitySecurity settings;
  };
  const Row rows[] = {
      {"another short ID", settings(kPriv, "0123456789abcdee")},
      {"another server key", settings(Bytes(32, 9))},
      {"another server name", settings(kPriv, "0123456789abcdef", "Cover.test")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    {
      // A cover site with a real certificate: the handshake completes with it, not verified.
      tlstest::SServer cover(cover_, "TLS_AES_128_GCM_SHA256");
      start(cover.port());
      reality::ClientSetup setup;
      setup.roots_pem = cover_.ca_pem;
      RealitySecurity s = r.settings;
      s.serverName = "cover.test";  // the cover's certificate name; the server is told otherwise below
      if (std::string(r.what) == "another server name") s.serverName = "Cover.test";
      tls13::Client c(reality::clientOptions(s, setup));
      const int fd = tlstest::connectLoopback(port_);
      ASSERT_TRUE(c.start());
      tlstest::pump(c, fd, [&] { return c.state() == State::open; });
      EXPECT_EQ(c.state(), State::open) << c.error();
      EXPECT_EQ(c.verdict(), CertVerdict::trusted);
      close(fd);
      stop();
      EXPECT_NE(tlstest::readAll(log_).find("cover"), std::string::npos);
      EXPECT_EQ(tlstest::readAll(log_).find("authenticated"), std::string::npos);
    }
    {
      // A cover site nothing vouches for: the client aborts.
      tlstest::SServer cover(stranger_, "TLS_AES_128_GCM_SHA256");
      start(cover.port());
      reality::ClientSetup setup;
      setup.roots_pem = cover_.ca_pem;
      tls13::Client c(reality::clientOptions(r.settings, setup));
      const int fd = tlstest::connectLoopback(port_);
      ASSERT_TRUE(c.start());
      EXPECT_FALSE(tlstest::pump(c, fd, [&] { return c.state() == State::open; }));
      EXPECT_EQ(c.state(), State::failed);
      close(fd);
      stop();
    }
  }
}

TEST_F(FallbackServer, ClosesOnAClientThatSkipsChangeCipherSpec) {
  start(1);
  tls13::Client c(reality::clientOptions(settings()));
  const int fd = tlstest::connectLoopback(port_);
  ASSERT_TRUE(c.start());
  const Bytes hello = c.takeOutput();
  ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), ssize_t(hello.size()));
  // The server's flight into the client, nothing of the client's answer out yet.
  while (c.state() == State::handshaking) {
    uint8_t buf[16384];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    c.receive(crypto::View(buf, size_t(n)));
  }
  ASSERT_EQ(c.state(), State::open) << c.error();
  // The client's second flight: exactly one ChangeCipherSpec, then one protected record.
  const Bytes flight = c.takeOutput();
  ASSERT_GT(flight.size(), 11u);
  EXPECT_EQ(Bytes(flight.begin(), flight.begin() + 6), (Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}));
  EXPECT_EQ(Bytes(flight.begin() + 6, flight.begin() + 9), (Bytes{0x17, 0x03, 0x03}));
  EXPECT_EQ(size_t(flight[9] << 8 | flight[10]) + 11, flight.size());
  // Without the ChangeCipherSpec the server closes instead of relaying.
  ASSERT_EQ(send(fd, flight.data() + 6, flight.size() - 6, 0), ssize_t(flight.size() - 6));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  uint8_t buf[64];
  EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);
  close(fd);
  stop();
  EXPECT_NE(tlstest::readAll(log_).find("closed: no ChangeCipherSpec"), std::string::npos) << tlstest::readAll(log_);
}

// The core's REALITY stream (non-blocking, over its TCP stream) against our server: VLESS to
// an echo; a refused client meeting a real cover site fails after the spider's visit.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

IoResult until(Stream& s, const std::function<IoResult()>& step) {
  for (int i = 0; i < 500; ++i) {
    const IoResult r = step();
    if (r.status != Io::wantRead && r.status != Io::wantWrite) return r;
    pollfd p{s.fd(), short(r.status == Io::wantWrite ? POLLOUT : POLLIN), 0};
    poll(&p, 1, 20);
  }
  return {Io::failed};
}

TEST_F(FallbackServer, CoreStreamCarriesVlessOrFailsOnARealSite) {
  platform::IpAddress lo;
  lo.family = 4;
  lo.bytes = {127, 0, 0, 1};
  {
    start(1);
    Echo echo;
    auto raw = openTcp(lo, port_, 0);
    ASSERT_TRUE(raw.ok());
    auto sec = realitySecurity(settings());
    ASSERT_TRUE(sec.ok());
    auto stream = sec.value->secure(std::move(raw.value));
    ASSERT_TRUE(stream.ok());
    Stream& s = *stream.value;
    ASSERT_EQ(until(s, [&] { return IoResult{s.handshake()}; }).status, Io::ok) << s.error();
    Bytes req = vlessTcp(echo.port);
    const std::string payload(100000, 'z');
    req.insert(req.end(), payload.begin(), payload.end());
    for (size_t off = 0; off < req.size();) {
      const IoResult w = until(s, [&] { return s.write(req.data() + off, req.size() - off); });
      ASSERT_EQ(w.status, Io::ok) << s.error();
      off += w.n;
    }
    ASSERT_EQ(s.shutdownWrite(), Io::ok);
    std::string got;
    IoResult r;
    do {
      uint8_t buf[8192];
      r = until(s, [&] { return s.read(buf, sizeof buf); });
      if (r.status == Io::ok) got.append(buf, buf + r.n);
    } while (r.status == Io::ok);
    EXPECT_EQ(r.status, Io::closed) << s.error();
    ASSERT_EQ(got.size(), 2 + payload.size());
    EXPECT_EQ(got.substr(2), payload);
    stop();
  }
  {
    // The cover: a real site's TLS in front of nghttpd, so the spider's GET is answered; the
    // site's TLS as OpenSSL ends it, then ours sending the certificate compressed.
    const std::string docs = dir_ + "/htdocs", seen = dir_ + "/nghttpd.log";
    std::filesystem::create_directories(docs);
    std::ofstream(docs + "/index.html") << "<html>cover</html>";
    const uint16_t h2c = tlstest::freePort();
    const pid_t nghttpd = fork();
    if (nghttpd == 0) {
      const int out = open(seen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execlp("nghttpd", "nghttpd", "-v", "--no-tls", "-a", "127.0.0.1", "-d", docs.c_str(), std::to_string(h2c).c_str(),
             nullptr);
      _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      const int t = tlstest::connectLoopback(h2c);
      if (t >= 0) {
        close(t);
        break;
      }
      usleep(10000);
    }
    for (const auto compression : {std::optional<proxy::testing::Compression>{}, std::optional(proxy::testing::Compression::brotli)}) {
      SCOPED_TRACE(compression ? "compressed certificate" : "plain certificate");
      const size_t visits = count(tlstest::readAll(seen), ":path: /");
      tlstest::TlsFront cover(cover_, h2c, compression);
      start(cover.port());
      auto raw = openTcp(lo, port_, 0);
      ASSERT_TRUE(raw.ok());
      auto sec = realitySecurity(settings(kPriv, "0123456789abcdee"), cover_.ca_pem);
      auto stream = sec.value->secure(std::move(raw.value));
      Stream& s = *stream.value;
      EXPECT_EQ(until(s, [&] { return IoResult{s.handshake()}; }).status, Io::failed);
      EXPECT_NE(s.error().find("настоящий сертификат"), std::string::npos) << s.error();
      stop();
      EXPECT_NE(tlstest::readAll(log_).find("cover"), std::string::npos);
      EXPECT_EQ(count(tlstest::readAll(seen), ":path: /"), visits + 1) << "the spider's one GET";
    }
    kill(nghttpd, SIGTERM);
    waitpid(nghttpd, nullptr, 0);
  }
}

// The test user's ID, and a VLESS request asking for the Vision flow up to its command.
constexpr vision::UserId kVisionUser = {0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38,
                                        0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};
Bytes visionRequestStart() {
  const std::string flow = "xtls-rprx-vision";
  std::string h(1, '\0');
  h.append(kVisionUser.begin(), kVisionUser.end());
  h += char(flow.size() + 2);  // the addons: field 1, the flow's name
  h += '\x0A';
  h += char(flow.size());
  h += flow;
  return Bytes(h.begin(), h.end());
}

// Our REALITY client's handshake with the server on fd, as the outer session.
::testing::AssertionResult openOuter(tls13::Client& outer, int fd) {
  if (outer.start() && tlstest::pump(outer, fd, [&] { return outer.state() == State::open; }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << outer.error();
}

// The Vision flow end to end with a real inner TLS 1.3 session: our inner TLS client to
// s_server (-www) through Vision frames in our REALITY session to our server; both directions
// switch to the raw socket after the first inner application records, the outer session stops
// carrying records there, and the page arrives whole.
TEST_F(FallbackServer, VisionCarriesAnInnerTlsSessionAndSwitchesToDirect) {
  const auto inner_certs = tlstest::makeCerts(dir_ + "/inner", "ec", "inner.test");
  tlstest::SServer inner_server(inner_certs, "TLS_AES_128_GCM_SHA256", {"-www"});
  start(1);
  tls13::Client outer(reality::clientOptions(settings()));
  const int fd = tlstest::connectLoopback(port_);
  ASSERT_TRUE(openOuter(outer, fd));

  vision::Filter filter;
  vision::Writer up(kVisionUser, filter, vision::systemRandom());
  vision::Reader down(kVisionUser, filter);
  Bytes header = visionRequestStart();
  const uint16_t p = inner_server.port();
  const Bytes dest = {0x01, uint8_t(p >> 8), uint8_t(p), 0x01, 127, 0, 0, 1};
  header.insert(header.end(), dest.begin(), dest.end());

  tls13::ClientOptions io;
  io.hello.server_name = "inner.test";
  io.roots_pem = inner_certs.ca_pem;
  io.verify_host = "inner.test";
  tls13::Client inner(io);
  ASSERT_TRUE(inner.start());
  bool first = true, up_direct = false, down_direct = false, response_seen = false;
  bool asked = false;
  std::string page;
  auto send_all = [&](const Bytes& b) {
    for (size_t off = 0; off < b.size();) {
      const ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  };
  bool closed_sent = false;
  for (int i = 0; i < 500 && !closed_sent && inner.state() != State::failed; ++i) {
    // The page read to its end: our close_notify is the inner client's last write.
    if (inner.state() == State::peerClosed) {
      inner.close();
      closed_sent = true;
    }
    const Bytes inner_out = inner.takeOutput();
    if (!inner_out.empty()) {
      Bytes framed = first ? header : Bytes{};
      if (!up_direct && !up.write(inner_out, framed)) up_direct = true;
      if (up_direct) {
        ASSERT_TRUE(send_all(inner_out));
      } else {
        ASSERT_TRUE(outer.write(framed));
      }
      first = false;
    }
    if (!up_direct) {
      ASSERT_TRUE(send_all(outer.takeOutput()));
    }
    // The request as a write of its own, after the handshake's last flight went out.
    if (inner.state() == State::open && !asked) {
      inner.write(crypto::view("GET / HTTP/1.0\r\n\r\n"));
      asked = true;
      continue;
    }
    if (closed_sent) break;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 20) <= 0) continue;
    uint8_t buf[16384];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (down_direct) {
      inner.receive(crypto::View(buf, size_t(n)));
      continue;
    }
    ASSERT_TRUE(outer.receive(crypto::View(buf, size_t(n)), [&] {
      Bytes d = outer.takeData();
      if (!response_seen && d.size() >= 2) {
        EXPECT_EQ(d[0], 0);
        EXPECT_EQ(d[1], 0);
        d.erase(d.begin(), d.begin() + 2);
        response_seen = true;
      }
      Bytes plain;
      down.read(d, plain);
      inner.receive(plain);
      return !down.direct();
    })) << outer.error();
    if (outer.stopped()) {
      down_direct = true;
      inner.receive(outer.unparsed());  // the raw inner bytes right after the Direct frame
    }
    const Bytes d = inner.takeData();
    page.append(d.begin(), d.end());
  }
  const Bytes rest = inner.takeData();
  page.append(rest.begin(), rest.end());
  // Let the server forward our raw close_notify before the socket goes.
  usleep(100000);
  close(fd);
  EXPECT_TRUE(closed_sent) << inner.error();
  EXPECT_TRUE(up_direct);
  EXPECT_TRUE(down_direct);
  EXPECT_TRUE(filter.enable_xtls);
  EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);
  EXPECT_NE(page.find("</HTML>"), std::string::npos);
  stop();
  const std::string log = tlstest::readAll(log_);
  EXPECT_NE(log.find("vision: uplink direct"), std::string::npos) << log;
  EXPECT_NE(log.find("vision: downlink direct"), std::string::npos) << log;
}

// A UDP echo on loopback.
struct UdpEcho {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  std::thread thread;
  UdpEcho() {
    port = tlstest::bindLoopback(fd);
    thread = std::thread([this] {
      char buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      for (ssize_t n; (n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl)) > 0; fl = sizeof from)
        sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
  }
  ~UdpEcho() {
    shutdown(fd, SHUT_RDWR);  // wakes the receive
    thread.join();
    close(fd);
  }
};

// XUDP under Vision: datagrams to two destinations on one stream, each reply naming its source.
TEST_F(FallbackServer, XudpUnderVisionCarriesDatagramsWithTheirAddresses) {
  UdpEcho a, b;
  start(1);
  tls13::Client outer(reality::clientOptions(settings()));
  const int fd = tlstest::connectLoopback(port_);
  ASSERT_TRUE(openOuter(outer, fd));
  vision::Filter filter;
  vision::Writer up(kVisionUser, filter, vision::systemRandom());
  vision::Reader down(kVisionUser, filter);
  xudp::Reader frames;
  Bytes header = visionRequestStart();
  header.push_back(0x03);
  ASSERT_TRUE(outer.write(header));  // the bare header first: UDP sends no empty padding frame

  auto dest = [](uint16_t port) {
    Destination d;
    d.addr.family = 4;
    d.addr.bytes = {127, 0, 0, 1};
    d.port = port;
    d.udp = true;
    return d;
  };
  std::vector<std::pair<uint16_t, std::string>> got;
  bool response_seen = false;
  auto exchange = [&](bool first, uint16_t port, const std::string& text) {
    Bytes frame, framed;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    ASSERT_TRUE(first ? xudp::appendNew(frame, dest(port), p, text.size()) : xudp::appendKeep(frame, dest(port), p, text.size()));
    ASSERT_TRUE(up.write(frame, framed));
    ASSERT_TRUE(outer.write(framed));
    const size_t want = got.size() + 1;
    ASSERT_TRUE(tlstest::pump(outer, fd, [&] {
      Bytes d = outer.takeData();
      if (!response_seen && d.size() >= 2) {
        d.erase(d.begin(), d.begin() + 2);
        response_seen = true;
      }
      Bytes plain;
      down.read(d, plain);
      frames.feed(plain.data(), plain.size(), [&](const Destination* src, const uint8_t* data, size_t n) {
        got.emplace_back(src ? src->port : 0, std::string(data, data + n));
      });
      return got.size() >= want;
    })) << outer.error() << tlstest::readAll(log_);
  };
  exchange(true, a.port, "to a");
  exchange(false, b.port, "to b");
  for (int i = 0; i < 8; ++i) exchange(false, a.port, "again " + std::to_string(i));
  close(fd);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], std::make_pair(a.port, std::string("to a")));
  EXPECT_EQ(got[1], std::make_pair(b.port, std::string("to b")));
  EXPECT_EQ(got[9], std::make_pair(a.port, std::string("again 7")));
  // Not TLS inside: padding ended by the filter's count, and never a direct copy.
  EXPECT_FALSE(up.padding());
  EXPECT_FALSE(up.direct());
  stop();
  EXPECT_NE(tlstest::readAll(log_).find("xudp vision"), std::string::npos);
}

}  // namespace
