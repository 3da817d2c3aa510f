// The sizes of our client's application records, byte for byte: growing by 1186 bytes a record
// until 128 KiB have been sent on the connection (the handshake included), then full 16 KiB
// records; the counts carry over from one write to the next and over a KeyUpdate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tls_server.h"

namespace {

namespace t = proxy::tls13;
using proxy::crypto::Bytes;

class Tls13RecordSizes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quarlo-records-XXXXXX";
    dir_ = mkdtemp(tmpl);
    certs_ = tlstest::makeCerts(dir_, "ec", "site.test");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static inline std::string dir_;
  static inline tlstest::Certs certs_;
};

// Every record in out opened by the server: the plaintext sizes, and the bytes they carried.
std::vector<size_t> openAll(proxy::testing::ServerHandshake& server, Bytes out, Bytes& carried) {
  std::vector<size_t> sizes;
  const char* bad = nullptr;
  while (auto r = t::takeRecord(out, bad)) {
    uint8_t type = 0;
    Bytes content;
    EXPECT_TRUE(server.read.open(r->body, type, content));
    EXPECT_EQ(r->body.size(), content.size() + 17);  // type byte and tag, no padding
    if (type != t::kApplicationData) continue;
    sizes.push_back(content.size());
    carried.insert(carried.end(), content.begin(), content.end());
  }
  EXPECT_TRUE(out.empty());
  return sizes;
}

TEST_F(Tls13RecordSizes, GrowUntil128KiBThenFull) {
  t::ClientOptions o;
  o.hello.server_name = "site.test";
  o.roots_pem = certs_.ca_pem;
  o.verify_host = "site.test";
  t::Client c(o);
  proxy::testing::ServerHandshake server;
  ASSERT_TRUE(tlstest::handshakeInMemory(c, server, proxy::testing::certificateFromFiles(certs_.cert, certs_.key)))
      << c.error() << server.why();
  const uint64_t handshake = c.bytesSent();
  // The ClientHello (about 1.8 KiB), the ChangeCipherSpec and our Finished.
  EXPECT_GT(handshake, 1700u);
  EXPECT_LT(handshake, 2200u);

  // A short write, a KeyUpdate, then one large write: the steps go on across all three.
  Bytes data(400000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + i / 977);
  ASSERT_TRUE(c.write(proxy::crypto::View(data).first(100)));
  ASSERT_TRUE(c.keyUpdate(false));
  Bytes carried;
  Bytes out = c.takeOutput();
  // The first record, then the KeyUpdate in the old keys; the server follows it.
  const char* bad = nullptr;
  auto first = t::takeRecord(out, bad);
  auto update = t::takeRecord(out, bad);
  ASSERT_TRUE(first && update && out.empty());
  uint8_t type = 0;
  Bytes content;
  ASSERT_TRUE(server.read.open(first->body, type, content));
  EXPECT_EQ(content.size(), 100u);
  carried = content;
  ASSERT_TRUE(server.read.open(update->body, type, content));
  ASSERT_EQ(type, t::kHandshake);
  server.read.install(server.read.suite(), t::nextTrafficSecret(server.read.suite().hash, server.read.secret()));

  ASSERT_TRUE(c.write(proxy::crypto::View(data).subspan(100)));
  const std::vector<size_t> sizes = openAll(server, c.takeOutput(), carried);
  EXPECT_EQ(carried, data);

  // What the rule gives, counted here from the wire sizes: record n (from 0) carries at most
  // 1186 * (n + 1), until the records so far (handshake, the first record of 100 bytes and
  // the 23-byte KeyUpdate included) reach 128 KiB.
  std::vector<size_t> want;
  uint64_t sent = handshake + (100 + 22) + (5 + 5 + 17);
  size_t left = data.size() - 100, n = 1;
  while (left) {
    const size_t cap = sent >= 128 * 1024 ? 16384 : std::min<size_t>(16384, 1186 * (n + 1));
    const size_t take = std::min(left, cap);
    want.push_back(take);
    sent += take + 22;
    left -= take;
    ++n;
  }
  EXPECT_EQ(sizes, want);
  ASSERT_GE(sizes.size(), 20u);
  EXPECT_EQ(std::vector<size_t>(sizes.begin(), sizes.begin() + 4), (std::vector<size_t>{2372, 3558, 4744, 5930}));
  EXPECT_EQ(sizes.back(), want.back());
  EXPECT_EQ(c.bytesSent(), sent);
}

}  // namespace
