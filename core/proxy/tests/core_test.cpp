// The core in a client namespace against Debian's v2ray as the VLESS server, over TLS, in
// the layout of core_net.h.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core_net.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::Netns;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;

constexpr const char* kAdapter = testing::kCoreAdapter;

Config coreConfig(const std::string& caPem, int port = 8443) {
  Config c = testing::coreBaseConfig("", port);
  c.outbounds[0].stream.security = TlsSecurity{"fb.test", caPem};
  return c;
}

// The listing itself holds a descriptor while it is counted. That adds the same amount each time,
// so compare two results rather than reading one as exact.
size_t openDescriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().filename() != "." ? 1 : 0;
  return n;
}

class ProxyCore : public testing::CoreNet {
 protected:
  ProxyCore() : CoreNet("proxy") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(wire());
    certs_ = testing::makeCerts(tmp_.path().string(), "fb.test");
    ASSERT_TRUE(v2ray_.start(certs_));
  }

  // A listener in ns that accepts and keeps every connection, reading and saying nothing.
  bool startSink(const Netns& ns, int port) {
    // The script keeps accepted sockets in a list because Python would otherwise close each one
    // when its object is collected, and the peer would see an end instead of silence.
    const std::string sink = (tmp_.path() / "sink.py").string();
    std::ofstream(sink) << "import socket,sys\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                           "s.bind(('',int(sys.argv[1])))\ns.listen(8)\nheld=[]\nwhile True: held.append(s.accept())\n";
    sh("ip netns exec " + ns.name() + " python3 " + sink + " " + std::to_string(port) + " >/dev/null 2>&1 &");
    return eventually(5s, [&] { return ns.run("sh -c 'ss -Htln | grep -q :" + std::to_string(port) + "'") == 0; });
  }

  testing::TestCerts certs_;
  testing::V2rayServer v2ray_{server_, tmp_.path().string(), "10.50.0.1", {8443}};
};

TEST_F(ProxyCore, TcpCarriesEveryByteBothWaysOverBothFamilies) {
  startCore(coreConfig(certs_.caPem));
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 33554432").starts_with("ok 33554432")) << log_;
  EXPECT_TRUE(peer("push 10.90.0.2 7000 33554432").starts_with("ok 33554432")) << log_;
  EXPECT_TRUE(peer("fetch fd90::2 7000 4194304").starts_with("ok 4194304")) << log_;
  Counters c = core_->counters();
  EXPECT_GE(c.bytesDown, 33554432ull + 4194304ull);
  EXPECT_GE(c.bytesUp, 33554432ull);
  EXPECT_EQ(c.dialFailures, 0u);
}

TEST_F(ProxyCore, AServerThatSpeaksFirstIsReachedBeforeTheClientSendsAnything) {
  // The greeting can only come if the request header went out with no client byte behind it.
  const std::string greeter = (tmp_.path() / "greeter.py").string();
  std::ofstream(greeter) << "import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                            "s.bind(('',7005))\ns.listen(8)\nheld=[]\nwhile True:\n c,_=s.accept()\n"
                            " c.sendall(b'220 greeting\\r\\n')\n held.append(c)\n";
  sh("ip netns exec " + host_.name() + " python3 " + greeter + " >/dev/null 2>&1 &");
  ASSERT_TRUE(eventually(5s, [&] { return host_.run("sh -c 'ss -Htln | grep -q :7005'") == 0; }));
  startCore(coreConfig(certs_.caPem));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7005);
  inet_pton(AF_INET, "10.90.0.2", &to.sin_addr);
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string got;
  char buf[64];
  while (got.find("\r\n") == std::string::npos) {
    long n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  EXPECT_EQ(got, "220 greeting\r\n") << log_;
}

TEST_F(ProxyCore, ManyShortConnectionsInParallelEachWithAHalfClose) {
  startCore(coreConfig(certs_.caPem));
  EXPECT_EQ(peer("echo 10.90.0.2 7000 400 48 3000"), "400 of 400") << log_;
  EXPECT_EQ(core_->counters().tcpOpened, 400u);
  // Every connection ended on both sides: nothing stays open in the core.
  EXPECT_TRUE(eventually(5s, [&] { return core_->counters().tcpActive == 0; }));
}

TEST_F(ProxyCore, UdpFlowsCarryDatagramsBothWays) {
  startCore(coreConfig(certs_.caPem));
  EXPECT_EQ(peer("udpecho 10.90.0.2 7001 30"), "30 of 30") << log_;
  EXPECT_EQ(peer("udpecho fd90::2 7001 5"), "5 of 5") << log_;
  EXPECT_EQ(core_->counters().udpActive, 2u) << "one flow per source and destination";
}

// The first bytes of a connection from this process, through the adapter to a host that
// only listens.
int openRaw(const std::string& bytes) {
  // Returns a connected socket that the caller must close, or -1 when the connection fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7009);
  inet_pton(AF_INET, "10.90.0.2", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return -1;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Produces a genuine ClientHello without a network. SSL_connect writes it to the memory buffer,
// finds no answer to read and returns, which is expected here, so its result is ignored.
std::string helloFor(const char* name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, name);
  SSL_connect(ssl);
  // The pending count gives the exact size of the hello, so it is read out in one call.
  std::string hello(size_t(BIO_ctrl_pending(out)), '\0');
  BIO_read(out, hello.data(), int(hello.size()));
  // SSL_set_bio passed both buffers to ssl, so this frees them as well.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST_F(ProxyCore, SniffingRecordsTheNameButKeepsTheAddress) {
  ASSERT_TRUE(startSink(host_, 7009));
  startCore(coreConfig(certs_.caPem));
  int http = openRaw("GET /x HTTP/1.1\r\nHost: www.sniffed.example\r\n\r\n");
  int tls = openRaw(helloFor("tls.sniffed.example"));
  ASSERT_GE(http, 0);
  ASSERT_GE(tls, 0);
  std::map<std::string, std::string> seen;
  EXPECT_TRUE(eventually(5s, [&] {
    seen.clear();
    for (const auto& c : core_->connections()) seen[c.sniffed] = c.destination.text();
    return seen.count("www.sniffed.example") && seen.count("tls.sniffed.example");
  }));
  EXPECT_EQ(seen["www.sniffed.example"], "10.90.0.2:7009");
  EXPECT_EQ(seen["tls.sniffed.example"], "10.90.0.2:7009");
  ::close(http);
  ::close(tls);
}

TEST_F(ProxyCore, AClientThatDoesNotReadHoldsTheServerBackInsteadOfFillingMemory) {
  startCore(coreConfig(certs_.caPem));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7000);
  inet_pton(AF_INET, "10.90.0.2", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  uint8_t req[17] = {'S', 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 256 MiB
  ASSERT_EQ(::send(fd, req, sizeof req, 0), ssize_t(sizeof req));
  // The server keeps sending for as long as anyone takes it; the core must stop taking.
  std::this_thread::sleep_for(2500ms);
  Counters held = core_->counters();
  EXPECT_LT(held.bytesDown, 8u << 20) << "the transfer stalled";
  EXPECT_LE(held.buffered, 256u * 1024) << "what the core holds stays within its bounds";
  // Reading again, it flows again.
  std::vector<uint8_t> buf(1 << 16);
  size_t got = 0;
  while (got < (16u << 20)) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  EXPECT_GE(got, 16u << 20);
  ::close(fd);
}

TEST_F(ProxyCore, AServerSideThatDoesNotReadHoldsTheClientBack) {
  ASSERT_TRUE(startSink(host_, 7009));
  startCore(coreConfig(certs_.caPem));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7009);
  inet_pton(AF_INET, "10.90.0.2", &a.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<uint8_t> chunk(1 << 16, 'u');
  size_t sent = 0;
  // Writes until nothing more is taken anywhere on the way.
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) sent += size_t(n);
    else std::this_thread::sleep_for(10ms);
  }
  Counters c = core_->counters();
  EXPECT_GT(sent, 0u);
  EXPECT_LE(c.buffered, 256u * 1024) << "what the core holds stays within its bounds, " << sent << " B sent";
  EXPECT_LT(c.bytesUp, 64u << 20) << "the client is held back";
  ::close(fd);
}

TEST_F(ProxyCore, AServerThatIsGoneResetsTheClientAndCountsTheFailure) {
  startCore(coreConfig(certs_.caPem));
  const size_t running = openDescriptors();
  v2ray_.stop();
  EXPECT_NE(peer("fetch 10.90.0.2 7000 1000").rfind("ok", 0), 0u);
  EXPECT_GE(core_->counters().dialFailures, 1u);
  // Refused at once, not given up on after the dial's time-out.
  EXPECT_NE(log_.find("10.90.0.2:7000: connect: Connection refused"), std::string::npos) << log_;
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7001);
  inet_pton(AF_INET, "10.90.0.2", &to.sin_addr);
  ::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(udp);
  EXPECT_TRUE(eventually(5s, [&] { return core_->counters().dialFailures >= 2; })) << "the flow's dial failed too";
  EXPECT_TRUE(eventually(5s, [&] { return openDescriptors() == running; })) << "each failed dial closed its socket";
}

TEST_F(ProxyCore, ACertificateForAnotherNameIsRefused) {
  Config c = coreConfig(certs_.caPem);
  std::get<TlsSecurity>(c.outbounds[0].stream.security).serverName = "other.test";
  startCore(std::move(c));
  EXPECT_NE(peer("fetch 10.90.0.2 7000 1000").rfind("ok", 0), 0u);
  EXPECT_NE(log_.find("TLS"), std::string::npos) << log_;
  EXPECT_EQ(core_->counters().bytesDown, 0u);
}

TEST_F(ProxyCore, DialOpensAConnectionThroughTheOutbound) {
  startCore(coreConfig(certs_.caPem));
  Destination d;
  d.addr = platform::parseAddress("10.90.0.2").value;
  d.port = 7000;
  auto conn = core_->dial(d, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(conn.ok()) << conn.error.text;
  const uint8_t req[17] = {'E'};
  ASSERT_FALSE(conn.value->write(req, sizeof req, std::chrono::steady_clock::now() + 5s));
  ASSERT_FALSE(conn.value->write("ping", 4, std::chrono::steady_clock::now() + 5s));
  char buf[16];
  size_t got = 0;
  while (got < 4) {
    auto n = conn.value->read(buf + got, sizeof buf - got, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(n.ok()) << n.error.text;
    ASSERT_GT(n.value, 0u);
    got += n.value;
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(ProxyCore, DialGivesUpAtItsDeadlineWhenTheServerSaysNothing) {
  ASSERT_TRUE(startSink(server_, 8444));
  startCore(coreConfig(certs_.caPem, 8444));
  Destination d;
  d.addr = platform::parseAddress("10.90.0.2").value;
  d.port = 7000;
  auto conn = core_->dial(d, std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error.text, "время ожидания истекло");
}

TEST_F(ProxyCore, CloseRemovesTheAdapterAndEverythingItOpened) {
  const size_t before = openDescriptors();
  startCore(coreConfig(certs_.caPem));
  std::string held = (tmp_.path() / "hold.out").string();
  const std::string holder = trimmed(shOut(testing::peerTool() + " hold 10.90.0.2 7000 20 30 > " + held + " 2>&1 & echo $!"));
  ASSERT_TRUE(eventually(10s, [&] { return core_->counters().tcpActive == 20; }));
  // A second core cannot share the stack with the running one.
  auto second = Instance::create(coreConfig(certs_.caPem));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value->start());
  second.value.reset();

  core_->close();
  EXPECT_NE(sh(std::string("ip link show ") + kAdapter + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(openDescriptors(), before) << "every socket, the adapter, the poller";
  sh("kill " + holder);
  // Its stack is free again.
  core_.reset();
  startCore(coreConfig(certs_.caPem));
  EXPECT_TRUE(peer("fetch 10.90.0.2 7000 100000").starts_with("ok")) << log_;
}

TEST(ProxyCoreConfig, WhatThisBuildCannotRunIsRefusedAtCreate) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
  } cases[] = {
      {"REALITY without the server's key", [](Config& c) { c.outbounds[0].stream.security = RealitySecurity{}; }},
      {"REALITY with another fingerprint", [](Config& c) {
         RealitySecurity r;
         r.fingerprint = "firefox";
         r.publicKey[0] = 1;
         c.outbounds[0].stream.security = r;
       }},
      {"SplitHTTP", [](Config& c) { c.outbounds[0].stream.transport = SplitHttpTransport{"/x", "auto", {}}; }},
      {"Vision", [](Config& c) { c.outbounds[0].vless.users[0].flow = "xtls-rprx-vision"; }},
      {"a user ID that is none", [](Config& c) { c.outbounds[0].vless.users[0].id = ""; }},
      {"encryption", [](Config& c) { c.outbounds[0].vless.users[0].encryption = "aes"; }},
      {"two outbounds", [](Config& c) { c.outbounds.push_back(c.outbounds[0]); }},
      {"no dispatcher", [](Config& c) { c.app.erase(c.app.begin() + 1); }},
      {"no adapter name", [](Config& c) { c.inbounds[0].tun.name.clear(); }},
      {"port 0", [](Config& c) { c.outbounds[0].vless.port = 0; }},
      {"TLS without a name", [](Config& c) { c.outbounds[0].stream.security = TlsSecurity{}; }},
  };
  ASSERT_TRUE(Instance::create(coreConfig("")).ok());
  for (const auto& c : cases) {
    Config cfg = coreConfig("");
    c.change(cfg);
    auto made = Instance::create(cfg);
    EXPECT_FALSE(made.ok()) << c.what;
    EXPECT_FALSE(made.error.text.empty()) << c.what;
  }
}

}  // namespace
}  // namespace proxy
