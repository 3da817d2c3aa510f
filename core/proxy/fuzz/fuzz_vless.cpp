// What a VLESS server sends back, cut into pieces at places the input chooses: the response
// header, then either a TCP body or UDP frames. Also user ID texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vless.h"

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
  (void)proxy::vless::parseUserId(std::string_view(reinterpret_cast<const char*>(data), size < 40 ? size : 40));
  return 0;
}
