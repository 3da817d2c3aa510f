#pragma once
// TLS records: splitting received bytes into records, and the AEAD protection of one direction
// (RFC 8446 section 5).
#include <optional>

#include "tls13/key_schedule.h"

namespace proxy::tls13 {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxPlaintext = 1 << 14;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

struct RawRecord {
  uint8_t type = 0;
  Bytes body;
};

// Takes one whole record off the front of buf. nullopt while it is incomplete; an error text in
// `error` when the header is impossible (then nothing more can be read from this peer).
std::optional<RawRecord> takeRecord(Bytes& buf, const char*& error);

// One direction's keys and sequence number.
class Protection {
 public:
  Protection() = default;
  ~Protection();
  void install(const Suite& suite, View traffic_secret);
  bool active() const { return active_; }
  const Bytes& secret() const { return secret_; }
  const Suite& suite() const { return suite_; }

  // One whole record (header included) carrying type and content (at most kMaxPlaintext).
  Bytes seal(uint8_t type, View content);
  // Opens a protected record body; false for a tag that does not match or an inner plaintext
  // with no type byte or too long. type gets the inner type.
  bool open(View body, uint8_t& type, Bytes& content);

 private:
  Bytes nonce();
  bool active_ = false;
  Suite suite_;
  Bytes secret_;
  TrafficKeys keys_;
  uint64_t seq_ = 0;
};

Bytes plainRecord(uint8_t type, uint16_t version, View body);

}  // namespace proxy::tls13
