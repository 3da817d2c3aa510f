// The WinHTTP client against a local TLS server named localhost (tools/test.d/lib/tls-server.py,
// started by the test run on this machine's loopback): certificates checked against the
// machine's roots plus the development CA it adds, no redirect followed, statuses as sent.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/https_client.h"

namespace {

using namespace std::chrono_literals;

// The server's port for "trusted" or "unknown" (a certificate from a CA nobody trusts).
int portOf(const std::string& which) {
  // The list is whitespace-separated pairs of name and port. A missing file ends the loop before
  // its first turn, so a list that was never written and an unknown name both give 0.
  std::ifstream in(std::string(QUARLO_TLS_DIR) + "/servers");
  std::string name;
  int port = 0;
  while (in >> name >> port)
    if (name == which) return port;
  return 0;
}

std::string url(const std::string& which, const std::string& path) {
  return "https://localhost:" + std::to_string(portOf(which)) + path;
}

struct Got {
  platform::HttpsOutcome outcome;
  std::string body;
  size_t longestPiece = 0;
};

Got fetch(const std::string& address, size_t maxPiece = 16384, std::chrono::milliseconds limit = 10s,
          std::function<bool()> cancelled = nullptr) {
  // Built on the first call and shared by the later ones, so the tests that use fetch also show
  // that one client serves many requests, including after a refused or broken one.
  static auto client = platform::makeHttpsClient({std::string(QUARLO_TLS_DIR) + "/ca.pem"});
  Got got;
  platform::HttpsGet req;
  req.url = address;
  req.limit = limit;
  req.maxPiece = maxPiece;
  req.onStatus = [](int) { return true; };
  // The callbacks hold got by reference, which works because get returns its outcome only once the
  // transfer has ended. The longest piece is kept so that a test can check maxPiece.
  req.onBody = [&](std::string_view piece) {
    got.body.append(piece);
    got.longestPiece = std::max(got.longestPiece, piece.size());
    return true;
  };
  req.cancelled = std::move(cancelled);
  got.outcome = client->get(req);
  return got;
}

// The byte at offset i is i % 251, so pattern(10, 20) is the bytes 10 to 19. Since 251 does not
// divide 1000, a lost or repeated piece of 1000 bytes shows: offset 1000 holds 247, not 0.
std::string pattern(size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) s += static_cast<char>(i % 251);
  return s;
}

TEST(HttpsClient, ServerIsThere) {
  ASSERT_NE(portOf("trusted"), 0) << "no " << QUARLO_TLS_DIR << "/servers: the tls-server fixture did not run";
}

TEST(HttpsClient, StatusAndBodyAsSentAndNoRedirectFollowed) {
  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{"/data?n=100000", 200, pattern(0, 100000)},
                        Case{"/data?n=0", 200, ""},
                        Case{"/partial", 206, pattern(10, 20)},
                        Case{"/moved", 302, "moved"},
                        Case{"/nothing", 404, ""}}) {
    SCOPED_TRACE(c.path);
    Got got = fetch(url("trusted", c.path), 1000);
    EXPECT_EQ(got.outcome.end, platform::HttpsEnd::complete) << got.outcome.detail;
    EXPECT_EQ(got.outcome.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_LE(got.longestPiece, 1000u);
  }
}

TEST(HttpsClient, UnknownCaAndPlainHttpAreRefusedBeforeAnyStatus) {
  // The second address speaks plain HTTP to the port of the trusted server, so only the scheme
  // differs from a request that works.
  for (const std::string& address : {url("unknown", "/data?n=10"), std::string("http://localhost:") +
                                                                         std::to_string(portOf("trusted")) +
                                                                         "/data?n=10"}) {
    SCOPED_TRACE(address);
    Got got = fetch(address);
    EXPECT_EQ(got.outcome.end, platform::HttpsEnd::noAnswer);
    EXPECT_EQ(got.outcome.status, 0);
    EXPECT_EQ(got.body, "");
    EXPECT_FALSE(got.outcome.detail.empty());
  }
}

TEST(HttpsClient, CallbacksStopATransfer) {
  auto client = platform::makeHttpsClient({std::string(QUARLO_TLS_DIR) + "/ca.pem"});
  platform::HttpsGet req;
  req.url = url("trusted", "/data?n=100000");
  req.limit = 10s;
  req.maxPiece = 1000;
  int pieces = 0;
  // The calls return true, true, false. At most 1000 bytes a piece means at least 100 pieces, so a
  // third one surely comes, and a count of exactly 3 shows that no piece is delivered after the
  // refusal.
  req.onBody = [&](std::string_view) { return ++pieces < 3; };
  auto out = client->get(req);
  EXPECT_EQ(out.end, platform::HttpsEnd::stopped);
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(out.status, 200);

  // With no body callback set, the refusal can come only from the status callback.
  req.onBody = nullptr;
  req.onStatus = [](int status) { return status != 200; };
  EXPECT_EQ(client->get(req).end, platform::HttpsEnd::stopped);
}

// A server that sends its headers and then stalls: the time limit or a cancellation ends it.
TEST(HttpsClient, AStalledBodyEndsAtTheLimitOrWhenCancelled) {
  const auto start = std::chrono::steady_clock::now();
  Got timed = fetch(url("trusted", "/stall"), 16384, 1500ms);
  EXPECT_EQ(timed.outcome.end, platform::HttpsEnd::broken) << timed.outcome.detail;
  EXPECT_EQ(timed.outcome.status, 200);

  // The first two questions are answered no and the third yes, so the client has to keep asking
  // while no data arrives. The 20 s limit lies beyond the 10 s allowed for both transfers
  // together, so running into it would fail the test.
  std::atomic<int> asked{0};
  Got cancelled = fetch(url("trusted", "/stall"), 16384, 20s, [&] { return ++asked > 2; });
  EXPECT_EQ(cancelled.outcome.end, platform::HttpsEnd::stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "neither waited out the server's 30 s";
}

}  // namespace
