// The service's own resolver against name servers this test plays on loopback, in a network
// namespace of the program's own: answers, a chain of names, a name that does not exist,
// servers that never answer or answer for someone else, the time limit and giving up early.
#include "platform/dns_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Runs lookupHost against scripted UDP name servers, and nameServers against plain text. A
// FakeNameServer binds port 53 on a loopback address and serves from a thread of its own until its
// destructor stops it; its Plays value decides whether and how it replies. The fixture keeps
// resolv.conf and hosts in a temporary folder and points the lookup there, so a test starts its
// servers, writes their addresses with servers() and then calls lookupHost. The question counter
// shows whether a result came by way of the network.
enum class Plays { answer, silent, noSuchName, serverFailure, foreignIdFirst, chain, onlyA };

// A name server on addr:53 that plays its part for every question.
class FakeNameServer {
 public:
  // Binding port 53 normally needs privilege and fails while another socket holds the same
  // address. The result is only stored, so a test has to assert bound() before it trusts a lookup.
  FakeNameServer(const char* addr, Plays plays) : plays_(plays) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // A receive gives up after 50 ms, so serve() gets to look at done_ even when no question
    // arrives; without it the join in the destructor could block forever.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, because serve() uses fd_ at once and needs the timeout already set.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNameServer() {
    done_ = true;
    // The thread must be gone before the socket is closed, or it could receive on a closed or
    // reused descriptor.
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int questions() const { return questions_; }

 private:
  void serve() {
    while (!done_) {
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // 17 bytes is the shortest question: a 12-byte header, 1 byte for the root name, 2 for the
      // type and 2 for the class. The -1 of a timeout lands here too and leads back to the done_
      // check.
      if (n < 17) continue;
      // Counted before the part is played, so a silent server's questions show up as well.
      ++questions_;
      if (plays_ == Plays::silent) continue;
      // Type and class are the last four bytes when nothing follows the question, so the type sits
      // at n-4 and n-3, high byte first: 00 1c gives 28, AAAA.
      const uint16_t type = uint16_t(q[n - 4] << 8 | q[n - 3]);
      auto send = [&](std::string r) { ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len); };
      // XOR with a nonzero value always changes the id's high byte, so this reply cannot match the
      // question; the one with the right id follows below.
      if (plays_ == Plays::foreignIdFirst) send(reply(q, n, type, 0, true, q[0] ^ 0x5a, "\x0a\x00\x00\x63"));
      if (plays_ == Plays::onlyA && type == 28) continue;
      // DNS response codes: 3 is NXDOMAIN, 2 is SERVFAIL, 0 is success.
      const int rcode = plays_ == Plays::noSuchName ? 3 : plays_ == Plays::serverFailure ? 2 : 0;
      const std::string rdata = type == 1 ? std::string("\x0a\x00\x00\x07", 4) : std::string("\xfd\x00", 2) + std::string(13, '\0') + "\x07";
      send(reply(q, n, type, rcode, rcode == 0, q[0], rdata));
    }
  }

  // Builds the answer on a copy of the question, so the id's low byte and the question section
  // match without being parsed. The header is patched in place and the records are appended.
  std::string reply(const uint8_t* q, ssize_t n, uint16_t type, int rcode, bool withRecord, uint8_t idHigh,
                    const std::string& rdata) const {
    std::string r(reinterpret_cast<const char*>(q), size_t(n));
    r[0] = char(idHigh);
    // 0x81 marks a response with recursion desired; 0x80 in the next byte says recursion is
    // available and leaves the low four bits for rcode.
    r[2] = char(0x81);
    r[3] = char(0x80 | rcode);
    const bool chain = plays_ == Plays::chain;
    // Low byte of the answer count; it has to agree with the records appended below, two for a
    // chain and one otherwise.
    r[7] = char(withRecord ? (chain ? 2 : 1) : 0);
    if (!withRecord) return r;
    if (chain) {
      // www.test is another name first: CNAME to "x.test".
      r += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x08\x01x\x04test\x00", 20);
    }
    // 0xc00c is a compression pointer to offset 12, right after the header, where the question's
    // name begins.
    r += std::string("\xc0\x0c", 2);
    r += char(type >> 8);
    r += char(type & 0xff);
    // Class IN, a TTL of 60 seconds and the high byte of the data length; the low byte, 4 or 16,
    // comes next.
    r += std::string("\x00\x01\x00\x00\x00\x3c\x00", 7);
    r += char(rdata.size());
    r += rdata;
    return r;
  }

  Plays plays_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> done_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

class DnsLookupTest : public ::testing::Test {
 protected:
  // The deadline is a point in time counted from this call, so each lookup needs fresh options.
  LookupOptions options(std::chrono::milliseconds limit = 5000ms) {
    LookupOptions o;
    o.deadline = std::chrono::steady_clock::now() + limit;
    o.resolvConf = (dir_.path() / "resolv.conf").string();
    o.hostsFile = (dir_.path() / "hosts").string();
    return o;
  }
  void servers(const std::string& lines) { std::ofstream(dir_.path() / "resolv.conf") << lines; }

  testing::TempDir dir_{"dnslookup"};
};

std::string texts(const std::vector<IpAddress>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : " ") + a.text();
  return out;
}

TEST_F(DnsLookupTest, AnswersAndFailuresAsTheServersGiveThem) {
  struct Case {
    const char* what;
    std::vector<Plays> plays;  // on 127.0.0.2, .3, ... in resolv.conf's order
    const char* found;         // the addresses, or the end of the error
  };
  const Case cases[] = {
      {"both families; IPv4 first without an IPv6 route", {Plays::answer}, "10.0.0.7 fd00::7"},
      {"a chain of names before the address", {Plays::chain}, "10.0.0.7 fd00::7"},
      {"a name that does not exist", {Plays::noSuchName}, ": no such host"},
      {"an answer with a foreign id is not taken", {Plays::foreignIdFirst}, "10.0.0.7 fd00::7"},
      {"the first server silent, the second answers", {Plays::silent, Plays::answer}, "10.0.0.7 fd00::7"},
      {"a failing server, then one that answers", {Plays::serverFailure, Plays::answer}, "10.0.0.7 fd00::7"},
      {"no answer for one family", {Plays::onlyA}, "10.0.0.7"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<FakeNameServer>> running;
    std::string conf;
    for (size_t i = 0; i < c.plays.size(); ++i) {
      const std::string addr = "127.0.0." + std::to_string(2 + i);
      running.push_back(std::make_unique<FakeNameServer>(addr.c_str(), c.plays[i]));
      ASSERT_TRUE(running.back()->bound()) << c.what;
      conf += "nameserver " + addr + "\n";
    }
    // One second per try leaves room within the 5 s limit to move on from a silent server.
    servers(conf + "options timeout:1\n");
    auto got = lookupHost("www.test", options());
    const std::string text = got.ok() ? texts(got.value) : got.error.text;
    // Only the end is compared, as an error text may begin with more than the case spells out.
    EXPECT_TRUE(text.ends_with(c.found)) << c.what << ": " << text;
  }
}

TEST_F(DnsLookupTest, ASilentServerEndsAtTheDeadlineAndCancelEndsItSooner) {
  FakeNameServer silent("127.0.0.2", Plays::silent);
  ASSERT_TRUE(silent.bound());
  servers("nameserver 127.0.0.2\n");

  auto start = std::chrono::steady_clock::now();
  auto got = lookupHost("www.test", options(400ms));
  EXPECT_FALSE(got.ok());
  // The Russian text says that the name server did not answer in time.
  EXPECT_NE(got.error.text.find("сервер имён не ответил вовремя"), std::string::npos) << got.error.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the deadline ends the wait";
  // Shows that the time went into waiting for a server, not into a failure before asking.
  EXPECT_GT(silent.questions(), 0);

  std::atomic<bool> cancel{false};
  auto o = options(60s);
  o.cancelled = [&] { return cancel.load(); };
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  start = std::chrono::steady_clock::now();
  got = lookupHost("www.test", o);
  // Joined before cancel goes out of scope; destroying a joinable thread would also end the
  // program.
  later.join();
  EXPECT_NE(got.error.text.find("отменено"), std::string::npos) << got.error.text;
  // The deadline is 60 s away, so a lookup that ignored cancel would overrun these 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "cancel ends it long before its deadline";
}

TEST_F(DnsLookupTest, HostsFileLiteralsAndBadNamesAskNoServer) {
  FakeNameServer counting("127.0.0.2", Plays::answer);
  ASSERT_TRUE(counting.bound());
  servers("nameserver 127.0.0.2\n");
  std::ofstream(dir_.path() / "hosts") << "# comment\n10.1.2.3  fixed.test  other.test # and a remark\n";

  // Upper case and the trailing dot must not keep a name from matching its hosts entry.
  EXPECT_EQ(texts(lookupHost("FIXED.test.", options()).value), "10.1.2.3");
  EXPECT_EQ(texts(lookupHost("10.9.9.9", options()).value), "10.9.9.9");
  // An IPv4-mapped IPv6 literal comes back as the plain IPv4 address.
  EXPECT_EQ(texts(lookupHost("::ffff:10.9.9.8", options()).value), "10.9.9.8");
  // One more than the 63 bytes DNS allows in a label.
  const std::string longLabel(64, 'a');
  for (const std::string& bad :
       {std::string(), std::string("a..b"), std::string("with space.test"), std::string("tab\there"), longLabel}) {
    auto got = lookupHost(bad, options());
    EXPECT_FALSE(got.ok()) << bad;
  }
  EXPECT_EQ(counting.questions(), 0);
}

TEST(NameServers, ResolvedsStubIsReplacedByItsUpstreamServers) {
  auto text = [](const std::vector<IpAddress>& a) { return texts(a); };
  EXPECT_EQ(text(nameServers("nameserver 10.0.0.1\nnameserver fd00::1\noptions x\n", "")), "10.0.0.1 fd00::1");
  EXPECT_EQ(text(nameServers("nameserver 127.0.0.53\n", "nameserver 192.0.2.1\n")), "192.0.2.1");
  // With no upstream servers known, the stub itself stays in use.
  EXPECT_EQ(text(nameServers("nameserver 127.0.0.53\n", "")), "127.0.0.53");
  EXPECT_EQ(text(nameServers("nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4\n", "")),
            "1.1.1.1 2.2.2.2 3.3.3.3") << "three, as the C library reads";
}

}  // namespace
}  // namespace platform
