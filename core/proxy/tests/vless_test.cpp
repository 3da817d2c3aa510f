// The VLESS wire format against the byte vectors of the protocol notes.
#include "vless.h"

#include <gtest/gtest.h>

#include <string>

namespace proxy::vless {
namespace {

// Compares the VLESS encoders with fixed hex vectors and feeds the stream readers the same bytes
// cut at many places, since a TCP stream may deliver them in any pieces. User ids, request
// headers, response headers and UDP frames each have their own test. The hex helpers keep the
// vectors readable: spaces are dropped before decoding, so they can separate the fields of a
// header.
std::vector<uint8_t> fromHex(std::string hex) {
  std::erase(hex, ' ');
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";
// The same 16 bytes as kUser without dashes, in the lower case that toHex() writes.
const char* kUserHex = "278487397e6241389fd3098a63964b6b";

// Text that parses as an address sets addr; anything else becomes the host name, with no check on
// its length, which lets a test pass one that is too long.
Destination dest(const char* host, uint16_t port) {
  Destination d;
  auto a = platform::parseAddress(host);
  if (a.ok()) d.addr = a.value;
  else d.host = host;
  d.port = port;
  return d;
}

// Dashes may be missing in part or altogether, and case does not matter. The last two invalid
// texts have the usual 36 characters, so length alone cannot reject them: one ends in a non-hex
// digit, the other has a doubled dash and only 31 digits.
TEST(VlessUserId, TextFormsAndNames) {
  struct Case {
    std::string text;
    std::string hex;  // "" means invalid
  } cases[] = {
      {kUser, kUserHex},
      {"278487397e6241389fd3098a63964b6b", kUserHex},
      {"27848739-7e6241389fd3098a63964b6b", kUserHex},
      {"27848739-7E62-4138-9FD3-098A63964B6B", kUserHex},
      {"abc", "b01d877968c6576dbef426488c9c9223"},  // a name, mapped to a version 5 UUID
      {"", ""},
      {std::string(31, 'a'), ""},
      {std::string(kUser) + "0", ""},
      {"27848739-7e62-4138-9fd3-098a63964b6z", ""},
      {"27848739--7e62-4138-9fd3-098a63964b6", ""},
  };
  for (const auto& c : cases) {
    auto id = parseUserId(c.text);
    if (c.hex.empty()) {
      EXPECT_FALSE(id.ok()) << c.text;
    } else {
      ASSERT_TRUE(id.ok()) << c.text;
      EXPECT_EQ(toHex(id.value.data(), 16), c.hex) << c.text;
    }
  }
}

// Fields in order: version, user id, length of the addons, addons, command, port, address type,
// address. With a flow the addons take 0x12 = 18 bytes, two of prefix and the 16 characters of the
// name; without one the length is 0. Types 01, 02 and 03 are IPv4, a name with its length in front
// (0b = 11) and IPv6.
TEST(VlessRequest, HeadersMatchTheVectors) {
  auto user = parseUserId(kUser).value;
  struct Case {
    const char* flow;
    Command cmd;
    Destination to;
    std::string hex;
  } cases[] = {
      {"xtls-rprx-vision", Command::tcp, dest("1.2.3.4", 443),
       std::string("00") + kUserHex + "12 0a1078746c732d727072782d766973696f6e 01 01bb 01 01020304"},
      {"", Command::tcp, dest("example.com", 80),
       std::string("00") + kUserHex + "00 01 0050 02 0b 6578616d706c652e636f6d"},
      {"", Command::udp, dest("2001:db8::1", 53),
       std::string("00") + kUserHex + "00 02 0035 03 20010db8000000000000000000000001"},
  };
  for (const auto& c : cases) {
    auto h = requestHeader(user, c.flow, c.cmd, c.to);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value, fromHex(c.hex)) << c.to.text();
  }
  // A name's length travels in one byte, so 256 characters cannot be expressed.
  EXPECT_FALSE(requestHeader(user, "", Command::tcp, dest(std::string(256, 'a').c_str(), 80)).ok());
  // Neither an address nor a name is set, so there is nothing to encode.
  EXPECT_FALSE(requestHeader(user, "", Command::tcp, Destination{}).ok());
}

// The header is a version byte, a length byte and that many bytes of addons: 0003 aabbcc takes 2 +
// 3 = 5. A version of 01 must fail.
TEST(VlessResponse, HeaderIsTakenOffInAnySplit) {
  struct Case {
    std::string hex;
    size_t headerLen;  // 0: the reader must fail
  } cases[] = {{"0000 68656c6c6f", 2}, {"0003 aabbcc 68656c6c6f", 5}, {"0100 68656c6c6f", 0}};
  for (const auto& c : cases) {
    auto bytes = fromHex(c.hex);
    // Both ends are included, so one of the two feeds may be empty.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      ResponseReader r;
      size_t first = r.feed(bytes.data(), cut);
      size_t second = r.feed(bytes.data() + cut, bytes.size() - cut);
      if (c.headerLen == 0) {
        EXPECT_TRUE(r.failed()) << c.hex << " cut " << cut;
        continue;
      }
      ASSERT_TRUE(r.done()) << c.hex << " cut " << cut;
      // feed() returns how many bytes belonged to the header; what follows them is payload and
      // must not be counted.
      EXPECT_EQ(first + second, c.headerLen) << c.hex << " cut " << cut;
    }
  }
}

TEST(VlessUdp, FramesSurviveEverySplitAndBadOnesAreDropped) {
  std::vector<uint8_t> wire;
  const std::string datagrams[] = {"abc", std::string(1200, 'x'), "z"};
  for (const auto& d : datagrams) ASSERT_TRUE(appendDatagram(wire, reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  // A frame is a big-endian 16-bit length followed by the datagram, so the first one ends at byte
  // 5, where the empty frame goes in.
  EXPECT_EQ(toHex(wire.data(), 5), "0003616263");
  // A zero-length frame in the stream is skipped by the reader.
  wire.insert(wire.begin() + 5, {0, 0});

  std::vector<uint8_t> none;
  EXPECT_FALSE(appendDatagram(none, wire.data(), 0));
  std::vector<uint8_t> big(kMaxDatagram + 1);
  EXPECT_FALSE(appendDatagram(none, big.data(), big.size()));
  // A refused datagram must not leave a stray length in the output.
  EXPECT_TRUE(none.empty());

  // Steps of one byte split even the length field, and the last step takes everything in one feed.
  for (size_t step : {size_t(1), size_t(2), size_t(7), wire.size()}) {
    DatagramReader reader;
    std::vector<std::string> got;
    for (size_t at = 0; at < wire.size(); at += step) {
      // The bytes are copied inside the callback, so the test does not depend on how long the
      // pointer stays valid.
      reader.feed(wire.data() + at, std::min(step, wire.size() - at),
                  [&](const uint8_t* p, size_t n) { got.emplace_back(reinterpret_cast<const char*>(p), n); });
    }
    // Three, not four: the empty frame must not reach the callback. Stopping here on a mismatch
    // also keeps the indexing below within bounds.
    ASSERT_EQ(got.size(), 3u) << "step " << step;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], datagrams[i]) << "step " << step;
  }
}

}  // namespace
}  // namespace proxy::vless
