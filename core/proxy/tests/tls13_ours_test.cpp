// Our client against our TLS server side, in memory. Compressed certificates (brotli): the
// reader against every fault a server could send, and whole handshakes with the certificate
// plain, compressed, or compressed with a fault; a good one must end in a verified handshake
// (so the transcript took the message as sent), a bad one in a clean failure. And the sizes
// of our application records, byte for byte: growing by 1186 bytes a record until 128 KiB
// have been sent on the connection (the handshake included), then full 16 KiB records; the
// counts carry over from one write to the next and over a KeyUpdate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tls13/certificate_compression.h"
#include "tls_server.h"

namespace {

namespace t = proxy::tls13;
using proxy::crypto::Bytes;
using proxy::crypto::View;
using proxy::testing::Compression;
using State = t::Client::State;

// The body of a CompressedCertificate (after its 4-byte header) around `packed`.
Bytes compressedBody(uint16_t algorithm, size_t declared, const Bytes& packed) {
  Bytes b{uint8_t(algorithm >> 8), uint8_t(algorithm), uint8_t(declared >> 16), uint8_t(declared >> 8), uint8_t(declared),
          uint8_t(packed.size() >> 16), uint8_t(packed.size() >> 8), uint8_t(packed.size())};
  // Appended by resize and copy: GCC 12 misreads the range insert at -O2.
  const size_t at = b.size();
  b.resize(at + packed.size());
  std::copy(packed.begin(), packed.end(), b.begin() + long(at));
  return b;
}

TEST(Tls13CertificateCompression, ReaderIsBoundedAndRefusesEveryFault) {
  Bytes body(3000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 % 61);
  const Bytes packed = proxy::testing::brotliCompress(body);
  ASSERT_FALSE(packed.empty());
  Bytes trailing = packed;
  trailing.resize(packed.size() + 1, 0);
  // A bomb: 100 KiB of zeros packs into a few bytes; declared small, the decoder must stop
  // at the declared length. Above the limit, nothing is decoded at all.
  const Bytes zeros = proxy::testing::brotliCompress(Bytes(100000, 0));
  const Bytes huge = proxy::testing::brotliCompress(Bytes(t::kMaxCertificateMessage + 1, 0));
  Bytes framing = compressedBody(2, body.size(), packed);
  framing[7] ^= 1;  // the compressed length no longer fits the message

  struct Row {
    const char* what;
    Bytes message;
    const char* error;  // nullptr: reads back as body
  };
  const Row rows[] = {
      {"good", compressedBody(2, body.size(), packed), nullptr},
      {"declared one short", compressedBody(2, body.size() - 1, packed), "длиннее объявленного"},
      {"declared one long", compressedBody(2, body.size() + 1, packed), "короче объявленного"},
      {"bomb declared small", compressedBody(2, 1000, zeros), "длиннее объявленного"},
      {"declared above the limit", compressedBody(2, huge.size() ? t::kMaxCertificateMessage + 1 : 0, huge), "недопустимая длина"},
      {"declared zero", compressedBody(2, 0, packed), "недопустимая длина"},
      {"zlib, never offered", compressedBody(1, body.size(), packed), "алгоритм"},
      {"cut stream", compressedBody(2, body.size(), Bytes(packed.begin(), packed.end() - 3)), "испорчены"},
      {"garbage stream", compressedBody(2, body.size(), Bytes(40, 0xff)), "испорчены"},
      {"bytes after the stream", compressedBody(2, body.size(), trailing), "лишние байты"},
      {"broken framing", framing, "испорченное сообщение"},
      {"empty", Bytes{}, "испорченное сообщение"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes out{1, 2, 3};
    const char* error = t::decompressCertificate(r.message, out);
    if (!r.error) {
      EXPECT_EQ(error, nullptr) << error;
      EXPECT_EQ(out, body);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_NE(std::string(error).find(r.error), std::string::npos) << error;
      EXPECT_TRUE(out.empty());
    }
  }
}

class Tls13OurServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quarlo-tls13-ours-XXXXXX";
    dir_ = mkdtemp(tmpl);
    certs_ = tlstest::makeCerts(dir_, "ec", "site.test");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static t::ClientOptions options() {
    t::ClientOptions o;
    o.hello.server_name = "site.test";
    o.roots_pem = certs_.ca_pem;
    o.verify_host = "site.test";
    return o;
  }
  static inline std::string dir_;
  static inline tlstest::Certs certs_;
};

// Both ends in memory: our client's ClientHello into our server side, its flight back.
TEST_F(Tls13OurServer, CompressedCertificates) {
  struct Row {
    Compression compression;
    const char* error;  // nullptr: a verified session carrying data both ways
  };
  const Row rows[] = {
      {Compression::none, nullptr},
      {Compression::brotli, nullptr},
      {Compression::corrupt, "сжатые данные испорчены"},
      {Compression::oversized, "недопустимая длина"},
      {Compression::shortLength, "длиннее объявленного"},
      {Compression::longLength, "короче объявленного"},
      {Compression::otherAlgorithm, "алгоритм сжатия"},
  };
  const auto cert = proxy::testing::certificateFromFiles(certs_.cert, certs_.key);
  ASSERT_EQ(cert.chain.size(), 1u);
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.compression));
    t::Client c(options());
    proxy::testing::ServerHandshake server;
    proxy::testing::ServerOptions so;
    so.compression = r.compression;
    // The client's Finished (checked by the server) proves it hashed the certificate message
    // as the server sent it.
    const bool open = tlstest::handshakeInMemory(c, server, cert, so);
    EXPECT_EQ(open, r.error == nullptr) << c.error() << server.why();
    if (r.error) {
      EXPECT_EQ(c.state(), State::failed);
      EXPECT_NE(c.error().find(r.error), std::string::npos) << c.error();
      // The refusal leaves as a bad_certificate alert (before our Finished, not protected).
      EXPECT_EQ(c.takeOutput(), t::plainRecord(t::kAlert, 0x0303, Bytes{2, 42}));
      continue;
    }
    ASSERT_TRUE(open);
    EXPECT_EQ(c.verdict(), t::CertVerdict::trusted);
    const char* bad = nullptr;
    uint8_t type = 0;
    Bytes content;
    c.receive(server.write.seal(t::kApplicationData, proxy::crypto::view("from the site")));
    const Bytes got = c.takeData();
    EXPECT_EQ(std::string(got.begin(), got.end()), "from the site");
    ASSERT_TRUE(c.write(proxy::crypto::view("from the client")));
    Bytes up = c.takeOutput();
    auto data = t::takeRecord(up, bad);
    ASSERT_TRUE(data);
    ASSERT_TRUE(server.read.open(data->body, type, content));
    EXPECT_EQ(std::string(content.begin(), content.end()), "from the client");
  }
}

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

TEST_F(Tls13OurServer, RecordSizesGrowUntil128KiBThenFull) {
  t::Client c(options());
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
