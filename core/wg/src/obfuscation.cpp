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
