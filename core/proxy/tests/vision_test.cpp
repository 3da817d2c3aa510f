// The Vision flow's frames: the notes' vector, the reader's cases in any split, the writer's
// padding and splitting rules, and both directions of a recorded inner TLS 1.3 handshake (our
// TLS client against openssl s_server) switching to the direct copy.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tls_server.h"
#include "vision.h"

namespace {

using namespace proxy::vision;

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

const UserId kUser = {0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38, 0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};
const std::string kUserHex = "278487397e6241389fd3098a63964b6b";

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Random fixed(uint32_t v) {
  return [v](uint32_t n) { return v % n; };
}

// Frames as (command, content, padding) read back from a writer's output.
struct Frame {
  uint8_t command;
  size_t content, padding;
};
std::vector<Frame> frames(const Bytes& out, bool with_uuid, size_t* trailing = nullptr) {
  std::vector<Frame> f;
  size_t at = with_uuid ? 16 : 0;
  while (at + 5 <= out.size()) {
    Frame x{out[at], size_t(out[at + 1] << 8 | out[at + 2]), size_t(out[at + 3] << 8 | out[at + 4])};
    f.push_back(x);
    at += 5 + x.content + x.padding;
    if (x.command != kContinue) break;
  }
  if (trailing) *trailing = out.size() - std::min(at, out.size());
  return f;
}

TEST(Vision, FirstFrameVector) {
  Filter filter;
  Writer w(kUser, filter, fixed(3));
  Bytes out;
  ASSERT_TRUE(w.write(bytes("hello"), out));
  EXPECT_EQ(out, unhex(kUserHex + "00" "0005" "0003" "68656c6c6f" "000000"));
}

std::string readAll(const std::vector<Bytes>& chunks, bool* direct = nullptr) {
  Filter filter;
  Reader r(kUser, filter);
  Bytes out;
  for (const auto& c : chunks) r.read(c, out);
  if (direct) *direct = r.direct();
  return std::string(out.begin(), out.end());
}

TEST(Vision, ReaderCases) {
  const Bytes first = unhex(kUserHex + "00" "0005" "0003" "68656c6c6f" "000000");
  auto cut = [](const Bytes& b, std::vector<size_t> at) {
    std::vector<Bytes> out;
    size_t from = 0;
    for (size_t a : at) {
      out.emplace_back(b.begin() + long(from), b.begin() + long(a));
      from = a;
    }
    out.emplace_back(b.begin() + long(from), b.end());
    return out;
  };
  // (a) the UUID split, (b) the header split, both at every point.
  for (size_t split = 1; split < first.size(); ++split) EXPECT_EQ(readAll(cut(first, {split})), "hello") << split;
  // (c) content, padding, then a second header in the same chunk.
  Bytes c = first;
  const Bytes second = unhex("00" "0003" "0001" "616263" "00");
  c.insert(c.end(), second.begin(), second.end());
  EXPECT_EQ(readAll({c}), "helloabc");
  // (d) End and raw bytes after it in the same chunk, and later chunks raw too.
  Bytes d = unhex(kUserHex + "01" "0002" "0002" "6869" "0000" "72617721");
  EXPECT_EQ(readAll({d, bytes("more")}), "hiraw!more");
  // (e) Direct: the bytes after the block come out unchanged and the reader goes direct.
  bool direct = false;
  Bytes e = unhex(kUserHex + "02" "0002" "0000" "6869" "170303");
  EXPECT_EQ(readAll({e, unhex("0001ff")}, &direct), std::string("hi\x17\x03\x03\x00\x01\xff", 8));
  EXPECT_TRUE(direct);
  // (f) a first chunk that does not start with the UUID is raw.
  EXPECT_EQ(readAll({bytes("GET / HTTP/1.1\r\n\r\n")}), "GET / HTTP/1.1\r\n\r\n");
  // Continue frames split across chunks, byte by byte.
  std::vector<Bytes> singles;
  for (uint8_t b : c) singles.push_back({b});
  EXPECT_EQ(readAll(singles), "helloabc");
}

TEST(Vision, WriterPaddingAndSplitting) {
  for (int run = 0; run < 200; ++run) {
    {
      // The empty frame when nothing came in time: long padding.
      Filter filter;
      Writer w(kUser, filter, systemRandom());
      Bytes out;
      w.writeEmpty(out);
      const auto f = frames(out, true);
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0].command, kContinue);
      EXPECT_EQ(f[0].content, 0u);
      EXPECT_GE(f[0].padding, 900u);
      EXPECT_LT(f[0].padding, 1400u);
      // Long padding for a short inner ClientHello-like write, short for 900 bytes or more.
      Bytes hello = unhex("160301002a01");
      hello.resize(47, 0);
      out.clear();
      ASSERT_TRUE(w.write(hello, out));
      const auto g = frames(out, false);
      EXPECT_GE(g[0].content + g[0].padding, 900u);
      EXPECT_LT(g[0].content + g[0].padding, 1400u);
      out.clear();
      ASSERT_TRUE(w.write(Bytes(1000, 7), out));
      EXPECT_LT(frames(out, false)[0].padding, 256u);
    }
  }
  // A buffer of 8171 bytes or more goes as two frames, cut at its last inner record start.
  Filter filter;
  Writer w(kUser, filter, fixed(0));
  Bytes big(8180, 1);
  big[5000] = 0x17;
  big[5001] = 0x03;
  big[5002] = 0x03;
  Bytes out;
  ASSERT_TRUE(w.write(big, out));
  const auto f = frames(out, true);
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[0].content, 5000u);
  EXPECT_EQ(f[1].content, 3180u);
  // An empty write makes no frame.
  Bytes none;
  EXPECT_TRUE(w.write({}, none));
  EXPECT_TRUE(none.empty());
}

TEST(Vision, NonTlsEndsPaddingByTheSeventhBuffer) {
  Filter filter;  // shared by both directions
  Writer up(kUser, filter, fixed(1));
  Writer down(kUser, filter, fixed(1));
  Reader reader(kUser, filter);
  int buffers = 0;
  bool ended = false;
  for (int i = 0; i < 8 && !ended; ++i) {
    Bytes out;
    ASSERT_TRUE(up.write(bytes("plain text " + std::to_string(i)), out));
    ++buffers;
    ended = !up.padding();
    if (ended) {
      EXPECT_EQ(frames(out, i == 0).back().command, kEnd);
      break;
    }
    // A reply in between counts too.
    Bytes reply, unpadded;
    ASSERT_TRUE(down.write(bytes("reply"), reply));
    reader.read(reply, unpadded);
    EXPECT_EQ(std::string(unpadded.begin(), unpadded.end()), "reply");
    ++buffers;
  }
  EXPECT_TRUE(ended);
  EXPECT_LE(buffers, 7);
  Bytes later;
  ASSERT_TRUE(up.write(bytes("after"), later));
  EXPECT_EQ(later, bytes("after"));  // unframed, still through the outer layer
}

// A real inner handshake, recorded: what our TLS client sent and what s_server answered.
struct Recording {
  Bytes client_hello, server_flight, client_finish, client_data;
};

Recording record(const std::string& dir) {
  Recording r;
  const auto certs = tlstest::makeCerts(dir, "ec", "inner.test");
  tlstest::SServer server(certs, "TLS_AES_128_GCM_SHA256");
  proxy::tls13::ClientOptions o;
  o.hello.server_name = "inner.test";
  o.roots_pem = certs.ca_pem;
  o.verify_host = "inner.test";
  proxy::tls13::Client c(o);
  c.start();
  const int fd = tlstest::connectLoopback(server.port());
  r.client_hello = c.takeOutput();
  send(fd, r.client_hello.data(), r.client_hello.size(), 0);
  while (c.state() == proxy::tls13::Client::State::handshaking) {
    uint8_t buf[16384];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.server_flight.insert(r.server_flight.end(), buf, buf + n);
    c.receive(proxy::crypto::View(buf, size_t(n)));
  }
  r.client_finish = c.takeOutput();
  c.write(proxy::crypto::view("GET / HTTP/1.1\r\n\r\n"));
  r.client_data = c.takeOutput();
  close(fd);
  return r;
}

TEST(Vision, RecordedTls13HandshakeSwitchesToDirect) {
  char tmpl[] = "/tmp/quarlo-vision-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const Recording rec = record(dir);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(rec.server_flight.empty());
  ASSERT_EQ(rec.client_data[0], 0x17);

  for (bool tls13 : {true, false}) {
    SCOPED_TRACE(tls13 ? "TLS 1.3" : "no supported_versions: treated as TLS 1.2");
    Bytes flight = rec.server_flight;
    if (!tls13) {
      // Rename the supported_versions extension, so the ServerHello no longer says 1.3.
      const Bytes tag = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
      auto it = std::search(flight.begin(), flight.end(), tag.begin(), tag.end());
      ASSERT_NE(it, flight.end());
      it[1] = 0xee;
    }
    Filter client_filter, server_filter;
    Writer up(kUser, client_filter, systemRandom());
    Writer server(kUser, server_filter, systemRandom());
    Reader down(kUser, client_filter);
    Bytes out, unpadded;
    ASSERT_TRUE(up.write(rec.client_hello, out));
    EXPECT_TRUE(client_filter.is_tls);
    // The server's first flight, framed by the server's side, read by ours.
    Bytes framed;
    ASSERT_TRUE(server.write(flight, framed));
    down.read(framed, unpadded);
    EXPECT_EQ(unpadded, flight);
    EXPECT_EQ(client_filter.cipher, 0x1301);
    EXPECT_EQ(client_filter.enable_xtls, tls13);
    EXPECT_EQ(client_filter.count, 0);
    // ChangeCipherSpec and Finished: not only application records, so still padded.
    out.clear();
    ASSERT_TRUE(up.write(rec.client_finish, out));
    EXPECT_TRUE(up.padding());
    EXPECT_EQ(frames(out, false).back().command, kContinue);
    // The first write of whole application records ends the padding.
    out.clear();
    ASSERT_TRUE(up.write(rec.client_data, out));
    EXPECT_FALSE(up.padding());
    EXPECT_EQ(frames(out, false).back().command, tls13 ? kDirect : kEnd);
    Bytes next;
    EXPECT_EQ(up.write(rec.client_data, next), !tls13);  // direct: the caller writes raw
    EXPECT_EQ(up.direct(), tls13);
    if (!tls13) {
      EXPECT_EQ(next, rec.client_data);
    }
  }
}

}  // namespace
