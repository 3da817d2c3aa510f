// XUDP frames against the protocol notes' vectors, and the reader's rules in any split.
#include <gtest/gtest.h>

#include <string>

#include "xudp.h"

namespace {

using proxy::Destination;
using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

Destination dns() {
  Destination d;
  d.addr.family = 4;
  d.addr.bytes = {8, 8, 8, 8};
  d.port = 53;
  d.udp = true;
  return d;
}

const uint8_t kAbc[] = {'a', 'b', 'c'};

TEST(Xudp, WriterMatchesTheVectors) {
  Bytes out;
  ASSERT_TRUE(proxy::xudp::appendNew(out, dns(), kAbc, 3));
  EXPECT_EQ(out, unhex("0014" "0000" "01" "01" "02" "0035" "01" "08080808" "0000000000000000" "0003" "616263"));
  out.clear();
  ASSERT_TRUE(proxy::xudp::appendKeep(out, dns(), kAbc, 3));
  EXPECT_EQ(out, unhex("000c" "0000" "02" "01" "02" "0035" "01" "08080808" "0003" "616263"));

  Destination v6 = dns();
  v6.addr.family = 6;
  v6.addr.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  out.clear();
  ASSERT_TRUE(proxy::xudp::appendKeep(out, v6, kAbc, 3));
  EXPECT_EQ(out, unhex("0018" "0000" "02" "01" "02" "0035" "03" "20010db8000000000000000000000001" "0003" "616263"));

  // What the writer drops: empty, too long, or a destination that is only a name.
  out.clear();
  const Bytes big(proxy::xudp::kMaxPayload + 1, 1);
  EXPECT_FALSE(proxy::xudp::appendNew(out, dns(), kAbc, 0));
  EXPECT_FALSE(proxy::xudp::appendNew(out, dns(), big.data(), big.size()));
  EXPECT_TRUE(proxy::xudp::appendKeep(out, dns(), big.data(), big.size() - 1));
  out.clear();
  Destination name;
  name.host = "example.com";
  name.port = 53;
  EXPECT_FALSE(proxy::xudp::appendKeep(out, name, kAbc, 3));
  EXPECT_TRUE(out.empty());
}

struct Got {
  std::string source;
  std::string data;
};

std::vector<Got> readAll(const Bytes& stream, size_t piece, bool& ended) {
  proxy::xudp::Reader r;
  std::vector<Got> got;
  for (size_t at = 0; at < stream.size(); at += piece)
    r.feed(stream.data() + at, std::min(piece, stream.size() - at), [&](const Destination* src, const uint8_t* p, size_t n) {
      got.push_back({src ? src->addr.text() + ":" + std::to_string(src->port) : "", std::string(p, p + n)});
    });
  ended = r.ended();
  return got;
}

TEST(Xudp, ReaderInAnySplit) {
  // Keep with a source, KeepAlive with data (discarded), Keep without an address, padding in
  // the metadata, then End and a frame after it that is never read.
  const Bytes stream = unhex(
      "000c000002010200350108080808" "0003616263"
      "0004000004010002" "7a7a"
      "0004000002010001" "71"
      "0007" "00000200" "00aabb"
      "000400000300" "000c000002010200350108080808" "0003616263");
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    bool ended = false;
    const auto got = readAll(stream, piece, ended);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].source, "8.8.8.8:53");
    EXPECT_EQ(got[0].data, "abc");
    EXPECT_EQ(got[1].source, "");
    EXPECT_EQ(got[1].data, "q");
    EXPECT_TRUE(ended);
  }
  // A metadata length below 4 ends the stream.
  for (const char* end : {"0000", "0001", "0003"}) {
    bool ended = false;
    EXPECT_TRUE(readAll(unhex(std::string(end) + "000c000002010200350108080808" "0003616263"), 3, ended).empty());
    EXPECT_TRUE(ended) << end;
  }
  // So does any status but Keep and KeepAlive, New included.
  bool ended = false;
  EXPECT_TRUE(readAll(unhex("0004000001010003616263"), 4, ended).empty());
  EXPECT_TRUE(ended);
}

}  // namespace
