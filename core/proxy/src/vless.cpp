/*
 * Builds and reads the client's side of the VLESS wire format by hand. A user's text becomes a
 * 16-byte id, which requestHeader places with the flow, command and destination at the head of the
 * stream. In the other direction ResponseReader takes the server's header off first, and what
 * follows it may be handed to DatagramReader when the connection carries UDP. Both readers keep
 * their position between calls, so each needs one instance per connection, fed in stream order.
 */
#include "vless.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace proxy {

std::string Destination::text() const {
  // A set address wins over the host name. The brackets keep an IPv6 address apart from the port,
  // as in [fd90::2]:443.
  std::string h = addr.unset() ? host : addr.text();
  if (addr.v6()) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace proxy

namespace proxy::vless {
namespace {

constexpr uint8_t kVersion = 0;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseUuidText(std::string_view text, UserId& out) {
  static constexpr size_t kGroups[] = {4, 2, 2, 2, 6};  // bytes per group, 8-4-4-4-12 digits
  size_t pos = 0, byte = 0;
  for (size_t g = 0; g < 5; ++g) {
    // A hyphen is optional at each group boundary, so 32 to 36 characters can match. Anywhere else
    // it fails in hexValue.
    if (g > 0 && pos < text.size() && text[pos] == '-') ++pos;
    for (size_t i = 0; i < kGroups[g]; ++i) {
      if (pos + 2 > text.size()) return false;
      int hi = hexValue(text[pos]), lo = hexValue(text[pos + 1]);
      if (hi < 0 || lo < 0) return false;
      out[byte++] = uint8_t(hi << 4 | lo);
      pos += 2;
    }
  }
  // Leftover text fails here, such as a 33rd digit after 32 valid ones. out may be partly or
  // wholly filled by then, so a false result means its content must not be used.
  return pos == text.size();
}

}  // namespace

quarlo::Result<UserId> parseUserId(std::string_view text) {
  UserId id{};
  // Text of this length is tried as a UUID and nothing else; a mistyped one is an error and is not
  // hashed as a name. Lengths count bytes, so non-ASCII letters take more than one.
  if (text.size() >= 32 && text.size() <= 36) {
    if (parseUuidText(text, id)) return id;
    return quarlo::Error("неверный идентификатор пользователя");
  }
  if (text.empty() || text.size() > 30) return quarlo::Error("неверный идентификатор пользователя");
  // A name-based UUID in the all-zero namespace, marked as version 5.
  std::vector<uint8_t> input(16, 0);
  // The hash runs over the 16 namespace bytes and then the name; another order would give other
  // ids than the server derives.
  input.insert(input.end(), text.begin(), text.end());
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(input.data(), input.size(), digest);
  // SHA-1 yields 20 bytes and the last 4 are dropped.
  std::memcpy(id.data(), digest, 16);
  // The high nibble becomes the version and the low one survives: 0xAB turns into 0x5B.
  id[6] = uint8_t((id[6] & 0x0F) | 0x50);
  // The top two bits become binary 10, the UUID variant: 0xFF turns into 0xBF.
  id[8] = uint8_t((id[8] & 0x3F) | 0x80);
  return id;
}

quarlo::Result<std::vector<uint8_t>> requestHeader(const UserId& user, std::string_view flow, Command cmd,
                                                   const Destination& dest) {
  std::vector<uint8_t> h;
  h.reserve(64);
  h.push_back(kVersion);
  h.insert(h.end(), user.begin(), user.end());
  if (flow.empty()) {
    h.push_back(0);
  } else {
    // Addons{Flow = 1}: one length-delimited protobuf field.
    if (flow.size() > 127) return quarlo::Error("слишком длинное имя потока");
    // The outer length counts the field's tag and length bytes too: a 16-byte flow gives 18, 0x0A,
    // 16. The limit of 127 keeps the inner length a single varint byte.
    h.push_back(uint8_t(flow.size() + 2));
    h.push_back(0x0A);
    h.push_back(uint8_t(flow.size()));
    h.insert(h.end(), flow.begin(), flow.end());
  }
  h.push_back(uint8_t(cmd));
  // The header ends at the command here, so dest is neither written nor checked for mux.
  if (cmd == Command::mux) return h;
  h.push_back(uint8_t(dest.port >> 8));
  h.push_back(uint8_t(dest.port));
  if (dest.addr.v4()) {
    h.push_back(0x01);
    h.insert(h.end(), dest.addr.bytes.begin(), dest.addr.bytes.begin() + 4);
  } else if (dest.addr.v6()) {
    h.push_back(0x03);
    h.insert(h.end(), dest.addr.bytes.begin(), dest.addr.bytes.end());
  } else {
    // The name's length has to fit the single byte written before it.
    if (dest.host.empty() || dest.host.size() > 255) return quarlo::Error("неверное имя назначения");
    h.push_back(0x02);
    h.push_back(uint8_t(dest.host.size()));
    h.insert(h.end(), dest.host.begin(), dest.host.end());
  }
  return h;
}

// Walks the header by state and stops at the first body byte. For 00 02 AA BB 58 it returns 4 and
// done() is true; the caller keeps the byte 58. A wrong version byte is counted as used, so
// failed() has to be checked before the count is relied on.
size_t ResponseReader::feed(const uint8_t* data, size_t len) {
  size_t used = 0;
  while (used < len) {
    switch (state_) {
      case State::version:
        state_ = data[used++] == kVersion ? State::addonsLength : State::bad;
        break;
      case State::addonsLength:
        addonsLeft_ = data[used++];
        // With no addons the body state is entered at once; otherwise done() would stay false
        // until another byte arrived.
        state_ = addonsLeft_ ? State::addons : State::body;
        break;
      case State::addons: {
        // The server's addons carry nothing a client acts on; they are skipped.
        size_t n = std::min(addonsLeft_, len - used);
        used += n;
        addonsLeft_ -= n;
        if (addonsLeft_ == 0) state_ = State::body;
        break;
      }
      case State::body:
      case State::bad:
        return used;
    }
  }
  return used;
}

bool appendDatagram(std::vector<uint8_t>& out, const uint8_t* payload, size_t len) {
  if (len == 0 || len > kMaxDatagram) return false;
  // Big-endian length: 300 bytes are announced as 01 2C.
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len));
  out.insert(out.end(), payload, payload + len);
  return true;
}

// The sink's payload points into data or into partial_, so it must be used or copied before the
// sink returns.
void DatagramReader::feed(const uint8_t* data, size_t len, const Sink& sink) {
  auto frameLength = [](const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; };
  while (len > 0) {
    if (partial_.empty() && len >= 2 && len >= 2 + frameLength(data)) {
      // The common case: a whole frame straight from the buffer, without copying.
      size_t frame = frameLength(data);
      if (frame > 0) sink(data + 2, frame);
      data += 2 + frame;
      len -= 2 + frame;
      continue;
    }
    // Gathers the two length bytes first and then the rest of that frame, never bytes of the next
    // one. A 5-byte datagram arriving as 4 and then 3 bytes takes 2, 2 and 3.
    size_t need = partial_.size() < 2 ? 2 : 2 + frameLength(partial_.data());
    size_t take = std::min(need - partial_.size(), len);
    partial_.insert(partial_.end(), data, data + take);
    data += take;
    len -= take;
    if (partial_.size() < 2) continue;
    size_t total = 2 + frameLength(partial_.data());
    // An empty frame is complete as soon as its second length byte is in; it is dropped without
    // calling the sink.
    if (partial_.size() == total) {
      if (total > 2) sink(partial_.data() + 2, total - 2);
      partial_.clear();
    }
  }
}

}  // namespace proxy::vless
