// The HTTPS client against a real devbackend: certificates checked, the answer's status and
// body in bounded pieces, and every way a transfer ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "devbackend.h"
#include "netns.h"
#include "platform/https_client.h"
#include "platform/sha256.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpsEnd;
using platform::testing::DevBackend;

// What one transfer handed over; status stays 0 when no status arrived.
struct Received {
  platform::HttpsOutcome outcome;
  int status = 0;
  std::string body;
  size_t largestPiece = 0;
};

// Both callbacks accept everything, so a transfer made through here is not stopped from this side.
// They write into r by reference, which get() has finished with when it returns.
Received fetch(platform::HttpsClient& client, const std::string& url, size_t maxPiece = 16384,
               std::chrono::milliseconds limit = 10s) {
  Received r;
  platform::HttpsGet get;
  get.url = url;
  get.limit = limit;
  get.maxPiece = maxPiece;
  get.onStatus = [&](int status) {
    r.status = status;
    return true;
  };
  get.onBody = [&](std::string_view piece) {
    r.body.append(piece);
    r.largestPiece = std::max(r.largestPiece, piece.size());
    return true;
  };
  r.outcome = client.get(get);
  return r;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.running()) << backend_.log(); }
  std::string url(const std::string& path) const { return "https://" + backend_.host() + path; }

  // Declared before trusting_, which is built with this backend's certificate.
  DevBackend backend_{QUARLO_DEVBACKEND, {"--release", "1.2.3:1003"}};
  std::unique_ptr<platform::HttpsClient> trusting_ =
      platform::makeHttpsClient(platform::HttpsSettings{backend_.certificate()});
};

TEST_F(HttpsClientTest, RefusesACertificateItDoesNotTrust) {
  // Default settings, without the test backend's certificate, so the connection must fail before
  // any status or body is handed over.
  auto plain = platform::makeHttpsClient({});
  const Received r = fetch(*plain, url("/app/latest.json"));
  EXPECT_EQ(r.outcome.end, HttpsEnd::noAnswer);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.outcome.detail.empty());
}

// The client is given this very certificate as trusted, so what is left to refuse it for is the
// name: it says other.example, and the URL names the backend's host.
TEST(HttpsClient, RefusesATrustedCertificateForAnotherName) {
  const platform::testing::TempDir dir("https");
  ASSERT_EQ(platform::testing::sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                  "-subj /CN=other.example -addext subjectAltName=DNS:other.example -keyout " +
                                  (dir / "key.pem") + " -out " + (dir / "cert.pem") + " 2>/dev/null"),
            0);
  DevBackend other(QUARLO_DEVBACKEND, {"--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  ASSERT_TRUE(other.running()) << other.log();
  auto client = platform::makeHttpsClient(platform::HttpsSettings{dir / "cert.pem"});
  const Received r = fetch(*client, "https://" + other.host() + "/app/latest.json");
  EXPECT_EQ(r.outcome.end, HttpsEnd::noAnswer);
  EXPECT_EQ(r.status, 0);
}

TEST_F(HttpsClientTest, HandsTheBodyOverInBoundedPieces) {
  const std::string description = backend_.get("/app/latest.json");
  // The 7 is the length of the key with its colon and opening quote, so at is the first character
  // of the address and the next quote ends it.
  const size_t at = description.find("\"url\":\"") + 7;
  const std::string installer = description.substr(at, description.find('"', at) - at);
  // The size is 6 MiB + 123 = 6291579 bytes, a multiple of neither limit, so a short last piece is
  // covered as well.
  for (size_t maxPiece : {1000u, 262144u}) {
    const Received r = fetch(*trusting_, installer, maxPiece);
    EXPECT_EQ(r.outcome.end, HttpsEnd::complete) << r.outcome.detail;
    EXPECT_EQ(r.status, 200);
    EXPECT_LE(r.largestPiece, maxPiece);
    EXPECT_EQ(r.body.size(), 6u * 1024 * 1024 + 123);
    platform::Sha256 digest;
    digest.update(r.body);
    EXPECT_NE(description.find(digest.hexDigest()), std::string::npos) << "the digest the description names";
  }
}

TEST_F(HttpsClientTest, ReportsHowEachTransferEnded) {
  backend_.post("/dev/fail", R"({"path": "/moved", "status": 302, "headers": {"Location": "/app/latest.json"}})");
  Received moved = fetch(*trusting_, url("/moved"));
  EXPECT_EQ(moved.outcome.end, HttpsEnd::complete) << "a redirect is an answer, not followed";
  EXPECT_EQ(moved.status, 302);

  const std::string path = "/app/quarlo-setup-1.2.3.exe";
  backend_.post("/dev/installer", R"({"cut_at": 100000, "times": 1})");
  const Received cut = fetch(*trusting_, url(path));
  // The status had arrived, which makes this broken rather than noAnswer; the bytes before the cut
  // are still handed over.
  EXPECT_EQ(cut.outcome.end, HttpsEnd::broken);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.size(), 100000u);

  backend_.post("/dev/installer", R"({"hold_ms": 3000, "times": 1})");
  // The answer is held for 3000 ms against a limit of 500 ms, so no status comes in time.
  EXPECT_EQ(fetch(*trusting_, url(path), 16384, 500ms).outcome.end, HttpsEnd::noAnswer) << "limit before the status";
  backend_.post("/dev/installer", R"({"stall_at": 1000, "stall_ms": 3000, "times": 1})");
  // Here 1000 bytes arrive before the 3000 ms stall, and the 1000 ms limit runs out in the middle
  // of the body.
  const Received stalled = fetch(*trusting_, url(path), 16384, 1000ms);
  EXPECT_EQ(stalled.outcome.end, HttpsEnd::broken) << "limit within the body";
  EXPECT_EQ(stalled.body.size(), 1000u);

  platform::HttpsGet get;
  get.url = url(path);
  get.limit = 10s;
  size_t got = 0;
  get.onStatus = [](int status) { return status == 200; };
  get.onBody = [&](std::string_view piece) {
    got += piece.size();
    // The piece that crosses 50000 is still counted. With at most 49999 bytes before it and pieces
    // of up to 16384, the sum stays below 66384.
    return got < 50000;
  };
  EXPECT_EQ(trusting_->get(get).end, HttpsEnd::stopped);
  EXPECT_LT(got, 50000u + 16384u);
  get.onBody = [](std::string_view) { return true; };
  // Refusing the status must end the transfer too, although onBody would take everything.
  get.onStatus = [](int) { return false; };
  EXPECT_EQ(trusting_->get(get).end, HttpsEnd::stopped);
  // With no status callback and a body callback that accepts all, the stop can come only from
  // cancelled.
  get.onStatus = nullptr;
  get.cancelled = [] { return true; };
  EXPECT_EQ(trusting_->get(get).end, HttpsEnd::stopped);

  EXPECT_EQ(fetch(*trusting_, "http://" + backend_.host() + "/app/latest.json").outcome.end, HttpsEnd::noAnswer)
      << "only https";
}

}  // namespace
