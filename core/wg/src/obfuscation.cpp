#include "obfuscation.h"

#include "crypto.h"
#include "noise.h"

namespace wg {

std::string Obfuscation::validate() const {
  if (jc > kMaxJunkCount) return "jc must be at most " + std::to_string(kMaxJunkCount);
  if (jmax > kMaxJunkSize) return "jmax must be at most " + std::to_string(kMaxJunkSize);
  if (jmin > jmax) return "jmin must not exceed jmax";
  if (s1 > kMaxInitPrefix) return "s1 must be at most " + std::to_string(kMaxInitPrefix);
  if (s2 > kMaxResponsePrefix) return "s2 must be at most " + std::to_string(kMaxResponsePrefix);
  // A datagram is told apart by its length and its header value alone: two kinds sharing a
  // value, or both handshake messages one length, would leave the other side guessing, and
  // a pair set up so never completes a handshake without saying why.
  const uint32_t h[4] = {h1, h2, h3, h4};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (h[i] == h[j])
        return "h" + std::to_string(i + 1) + " and h" + std::to_string(j + 1) + " must differ (both are " +
               std::to_string(h[i]) + ")";
  if (s1 + kInitiationSize == s2 + kResponseSize)
    return "s1 + 148 and s2 + 92 must differ: initiations and responses would have one length";
  return {};
}

Classified classify(const Obfuscation& o, const uint8_t* data, size_t len) {
  if (len == o.s1 + kInitiationSize && readLE32(data + o.s1) == o.h1)
    return {MessageKind::Initiation, o.s1};
  if (len == o.s2 + kResponseSize && readLE32(data + o.s2) == o.h2)
    return {MessageKind::Response, o.s2};
  if (len == kCookieReplySize && readLE32(data) == o.h3) return {MessageKind::CookieReply, 0};
  if (len >= kTransportMinSize && readLE32(data) == o.h4) return {MessageKind::Transport, 0};
  return {};
}

size_t junkLength(const Obfuscation& o) {
  uint32_t span = o.jmax - o.jmin + 1;
  return o.jmin + (span ? crypto::randomU32() % span : 0);
}

}  // namespace wg
