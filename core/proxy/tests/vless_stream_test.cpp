// The VLESS layer over a scripted stream: where the request header goes, what the caller is
// told it wrote, and what of the server's answer reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

#include "relay.h"
#include "vless_stream.h"

namespace proxy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes at most `piece` bytes a write after saying wantWrite once per write; hands out the
// reads it was given, then wantRead.
class Scripted final : public Stream {
 public:
  explicit Scripted(size_t piece) : piece_(piece) {}
  int fd() const override { return -1; }
  Io handshake() override { return Io::ok; }
  IoResult write(const uint8_t* data, size_t len) override {
    if (len == 0) ADD_FAILURE() << "an empty write reached the stream";
    if ((stall_ = !stall_)) return {Io::wantWrite};
    const size_t n = std::min(len, piece_);
    sent.insert(sent.end(), data, data + n);
    writes.push_back(Bytes(data, data + n));
    return {Io::ok, n};
  }
  IoResult read(uint8_t* buf, size_t cap) override {
    if (reads.empty()) return {Io::wantRead};
    Bytes& next = reads.front();
    const size_t n = std::min(cap, next.size());
    std::copy(next.begin(), next.begin() + long(n), buf);
    next.erase(next.begin(), next.begin() + long(n));
    if (next.empty()) reads.pop_front();
    return {Io::ok, n};
  }
  Io shutdownWrite() override {
    shut = true;
    return Io::ok;
  }
  std::string error() const override { return "inner"; }

  Bytes sent;
  std::vector<Bytes> writes;
  std::deque<Bytes> reads;
  bool shut = false;

 private:
  size_t piece_;
  bool stall_ = false;
};

// Writes all of data as a caller does: the same bytes again after wantWrite.
size_t writeAll(VlessStream& s, const Bytes& data) {
  size_t done = 0, calls = 0;
  while (done < data.size() && ++calls < 10000) {
    const IoResult r = s.write(data.data() + done, data.size() - done);
    if (r.status == Io::ok) done += r.n;
    else EXPECT_EQ(r.status, Io::wantWrite);
  }
  return done;
}

TEST(VlessStream, TheHeaderGoesBeforeTheFirstBytesAndIsNotCountedAsTheirs) {
  const Bytes header = bytes("HEADER-of-18-bytes"), data = bytes("client bytes");
  for (size_t piece : {size_t(1), size_t(5), size_t(18), size_t(19), size_t(4096)}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    auto inner = std::make_unique<Scripted>(piece);
    Scripted& raw = *inner;
    VlessStream s(std::move(inner), header);
    EXPECT_EQ(writeAll(s, data), data.size());
    Bytes want = header;
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(raw.sent, want);
    if (piece == 4096) {
      EXPECT_EQ(raw.writes.size(), 1u) << "header and bytes in one write";
    }
    EXPECT_EQ(writeAll(s, bytes("more")), 4u);
    EXPECT_EQ(Bytes(raw.sent.end() - 4, raw.sent.end()), bytes("more"));
  }
}

TEST(VlessStream, WithNothingToSendTheHeaderStillGoesAloneOrBeforeTheEnd) {
  const Bytes header = bytes("HEADER");
  {
    auto inner = std::make_unique<Scripted>(4);
    Scripted& raw = *inner;
    VlessStream s(std::move(inner), header);
    Io io;
    int calls = 0;
    while ((io = s.flushHeader()) == Io::wantWrite && ++calls < 100) {
    }
    EXPECT_EQ(io, Io::ok);
    EXPECT_EQ(raw.sent, header);
    EXPECT_EQ(s.flushHeader(), Io::ok);
    EXPECT_EQ(raw.sent, header) << "sent once";
  }
  {
    auto inner = std::make_unique<Scripted>(4096);
    Scripted& raw = *inner;
    VlessStream s(std::move(inner), header);
    EXPECT_EQ(s.shutdownWrite(), Io::wantWrite);
    EXPECT_FALSE(raw.shut);
    EXPECT_EQ(s.shutdownWrite(), Io::ok);
    EXPECT_EQ(raw.sent, header);
    EXPECT_TRUE(raw.shut);
  }
}

TEST(VlessStream, TheResponseHeaderIsTakenOffInAnySplitAndABadOneFails) {
  // Version 0, two addon bytes, then the body.
  const Bytes answer = {0, 2, 'a', 'b', 'b', 'o', 'd', 'y'};
  for (size_t cut = 0; cut <= answer.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    auto inner = std::make_unique<Scripted>(4096);
    if (cut) inner->reads.push_back(Bytes(answer.begin(), answer.begin() + long(cut)));
    if (cut < answer.size()) inner->reads.push_back(Bytes(answer.begin() + long(cut), answer.end()));
    VlessStream s(std::move(inner), bytes("H"));
    std::string body;
    uint8_t buf[64];
    for (IoResult r; (r = s.read(buf, sizeof buf)).status == Io::ok;) {
      EXPECT_GT(r.n, 0u) << "a read of header bytes only is not reported";
      body.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(body, "body");
  }
  auto inner = std::make_unique<Scripted>(4096);
  inner->reads.push_back({1, 0, 'x'});
  VlessStream s(std::move(inner), bytes("H"));
  uint8_t buf[8];
  EXPECT_EQ(s.read(buf, sizeof buf).status, Io::failed);
  EXPECT_EQ(s.error(), "сервер ответил не по протоколу VLESS");
}

}  // namespace
}  // namespace proxy
