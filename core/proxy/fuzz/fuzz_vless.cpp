// What a VLESS server sends back, cut into pieces at places the input chooses: the response
// header, then either a TCP body or UDP frames; the same bytes as XUDP frames and as a Vision
// downlink. Also user ID texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vless.h"
#include "vision.h"
#include "xudp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the piece length, the rest is the stream.
  const size_t piece = size_t(data[0] % 32) + 1;
  const uint8_t* stream = data + 1;
  size_t left = size - 1;

  proxy::vless::ResponseReader response;
  proxy::vless::DatagramReader frames;
  size_t total = 0;
  while (left > 0) {
    size_t n = left < piece ? left : piece;
    size_t header = response.feed(stream, n);
    if (header > n) __builtin_trap();
    if (response.failed()) break;
    frames.feed(stream + header, n - header, [&](const uint8_t*, size_t len) {
      // Empty frames are skipped, and no datagram is made of more than the stream brought.
      total += len;
      if (len == 0 || total > size) __builtin_trap();
    });
    stream += n;
    left -= n;
  }
  // The same stream as XUDP frames: nothing delivered is empty or more than the stream held.
  proxy::xudp::Reader xudp;
  size_t xudp_total = 0;
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    xudp.feed(data + at, n, [&](const proxy::Destination*, const uint8_t*, size_t len) {
      xudp_total += len;
      if (len == 0 || xudp_total > size) __builtin_trap();
    });
  }
  // And as a Vision downlink: unpadding never makes more bytes than came in.
  {
    static const proxy::vision::UserId user = {0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38,
                                               0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};
    proxy::vision::Filter filter;
    proxy::vision::Reader reader(user, filter);
    std::vector<uint8_t> out;
    for (size_t at = 1; at < size; at += piece) {
      const size_t n = size - at < piece ? size - at : piece;
      reader.read(proxy::vision::View(data + at, n), out);
    }
    if (out.size() > size) __builtin_trap();
  }
  (void)proxy::vless::parseUserId(std::string_view(reinterpret_cast<const char*>(data), size < 40 ? size : 40));
  return 0;
}
