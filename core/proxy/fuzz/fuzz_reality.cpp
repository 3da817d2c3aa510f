// What a REALITY server or a cover site controls beyond TLS: the certificate the REALITY check
// walks with its own DER reader, and the HTTP/2 answer the spider reads.
#include <cstddef>
#include <cstdint>

#include "reality/auth.h"
#include "reality/spider.h"

using proxy::crypto::Bytes;
using proxy::crypto::View;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const View in(data + 1, size - 1);
  if (data[0] & 1) {
    Bytes pub, sig;
    if (proxy::reality::ed25519Parts(in, pub, sig) && (pub.size() != 32 || sig.size() > in.size())) __builtin_trap();
    return 0;
  }
  proxy::reality::Spider spider("fuzz.test", "/", 3);
  if (!spider.start()) return 0;
  spider.takeOutput();
  const size_t piece = size_t(data[0] >> 1) + 1;
  for (size_t off = 0; off < in.size(); off += piece) {
    if (!spider.receive(in.subspan(off, std::min(piece, in.size() - off)))) break;
    spider.takeOutput();
  }
  spider.links();
  return 0;
}
