#pragma once
// The obfuscation extension in one place: junk datagrams before an initiation, random bytes
// in front of initiations and responses, replaced message-type fields, and the classification
// of what arrives. With every value at its default the wire is plain WireGuard.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace wg {

struct Obfuscation {
  uint32_t jc = 0, jmin = 0, jmax = 0;
  uint32_t s1 = 0, s2 = 0;
  uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;

  // Limits that keep every datagram we build inside one unfragmented 1280-byte packet budget.
  static constexpr uint32_t kMaxJunkCount = 128;
  static constexpr uint32_t kMaxJunkSize = 1280;
  static constexpr uint32_t kMaxInitPrefix = 1280 - 148;
  static constexpr uint32_t kMaxResponsePrefix = 1280 - 92;

  // The text of the first rule the values break, or empty.
  std::string validate() const;
};

enum class MessageKind { Initiation, Response, CookieReply, Transport, Unknown };

struct Classified {
  MessageKind kind = MessageKind::Unknown;
  size_t offset = 0;  // where the message proper starts (after the random prefix)
};

Classified classify(const Obfuscation& o, const uint8_t* data, size_t len);

// Length of the next junk datagram, uniform in [jmin, jmax].
size_t junkLength(const Obfuscation& o);

}  // namespace wg
