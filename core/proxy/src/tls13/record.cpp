#include "tls13/record.h"

#include <cstring>

#include "wire.h"

namespace proxy::tls13 {

std::optional<RawRecord> takeRecord(Bytes& buf, const char*& error) {
  error = nullptr;
  if (buf.size() < kRecordHeader) return std::nullopt;
  const uint8_t type = buf[0];
  const size_t len = wire::get16(&buf[3]);
  if (type < kChangeCipherSpec || type > kApplicationData || buf[1] != 3) {
    error = "не запись TLS";
    return std::nullopt;
  }
  if (len > kMaxCiphertext) {
    error = "запись TLS длиннее допустимой";
    return std::nullopt;
  }
  if (buf.size() < kRecordHeader + len) return std::nullopt;
  RawRecord r{type, Bytes(buf.begin() + kRecordHeader, buf.begin() + long(kRecordHeader + len))};
  buf.erase(buf.begin(), buf.begin() + long(kRecordHeader + len));
  return r;
}

Bytes plainRecord(uint8_t type, uint16_t version, View body) {
  Bytes out(kRecordHeader + body.size());
  out[0] = type;
  out[1] = uint8_t(version >> 8);
  out[2] = uint8_t(version);
  out[3] = uint8_t(body.size() >> 8);
  out[4] = uint8_t(body.size());
  if (!body.empty()) std::memcpy(out.data() + kRecordHeader, body.data(), body.size());
  return out;
}

Protection::~Protection() {
  crypto::wipe(secret_);
  crypto::wipe(keys_.key);
}

void Protection::install(const Suite& suite, View secret) {
  crypto::wipe(secret_);
  crypto::wipe(keys_.key);
  suite_ = suite;
  secret_.assign(secret.begin(), secret.end());
  keys_ = trafficKeys(suite, secret);
  seq_ = 0;
  active_ = true;
}

Bytes Protection::nonce() {
  Bytes n = keys_.iv;
  for (int i = 0; i < 8; ++i) n[n.size() - 1 - size_t(i)] ^= uint8_t(seq_ >> (8 * i));
  ++seq_;
  return n;
}

Bytes Protection::seal(uint8_t type, View content) {
  Bytes inner(content.begin(), content.end());
  inner.push_back(type);
  const size_t len = inner.size() + crypto::kAeadTag;
  const uint8_t header[kRecordHeader] = {kApplicationData, 3, 3, uint8_t(len >> 8), uint8_t(len)};
  const Bytes sealed = crypto::aeadSeal(suite_.aead, keys_.key, nonce(), View(header, kRecordHeader), inner);
  crypto::wipe(inner);
  Bytes out(kRecordHeader + sealed.size());
  std::memcpy(out.data(), header, kRecordHeader);
  std::memcpy(out.data() + kRecordHeader, sealed.data(), sealed.size());
  return out;
}

bool Protection::open(View body, uint8_t& type, Bytes& content) {
  const uint8_t header[kRecordHeader] = {kApplicationData, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())};
  if (!crypto::aeadOpen(suite_.aead, keys_.key, nonce(), View(header, kRecordHeader), body, content))
    return false;
  // The type is the last non-zero byte; the zeros after it are padding.
  while (!content.empty() && content.back() == 0) content.pop_back();
  if (content.empty() || content.size() > kMaxPlaintext + 1) return false;
  type = content.back();
  content.pop_back();
  return true;
}

}  // namespace proxy::tls13
