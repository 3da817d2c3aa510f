#include "tls13/messages.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tls13/reader.h"

namespace proxy::tls13 {
namespace {

// SHA-256("HelloRetryRequest"), the random a HelloRetryRequest carries.
constexpr uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                      0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                      0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Messages are bounded by what a certificate chain needs; more is a peer to stop reading.
constexpr size_t kMaxMessage = 1 << 17;

}  // namespace

std::optional<Message> Reassembler::next(bool& bad) {
  bad = false;
  if (buf_.size() < 4) return std::nullopt;
  const size_t len = size_t(buf_[1]) << 16 | size_t(buf_[2]) << 8 | buf_[3];
  if (len > kMaxMessage) {
    bad = true;
    return std::nullopt;
  }
  if (buf_.size() < 4 + len) return std::nullopt;
  Message m;
  m.type = buf_[0];
  m.whole.assign(buf_.begin(), buf_.begin() + long(4 + len));
  m.body.assign(buf_.begin() + 4, buf_.begin() + long(4 + len));
  buf_.erase(buf_.begin(), buf_.begin() + long(4 + len));
  return m;
}

const char* parseServerHello(View body, ServerHello& out) {
  Reader r(body);
  if (r.n(2) != 0x0303) return "ServerHello: не та версия";
  const View random = r.take(32);
  const View sid = r.vec(1);
  out.cipher = uint16_t(r.n(2));
  const uint32_t compression = r.n(1);
  Reader ext(r.vec(2));
  if (!r.done()) return "ServerHello: испорченное сообщение";
  if (compression != 0) return "ServerHello: сжатие";
  out.session_id.assign(sid.begin(), sid.end());
  // A HelloRetryRequest looks like a ServerHello but for its random; it is told apart before
  // anything else is read from it, so it can never pass for one.
  out.retry_request = std::equal(random.begin(), random.end(), kRetryRandom);
  if (out.retry_request) return nullptr;
  bool version13 = false, share = false;
  while (ext.ok() && !ext.done()) {
    const uint32_t type = ext.n(2);
    Reader data(ext.vec(2));
    if (!ext.ok()) break;
    if (type == 0x002b) {
      version13 = data.n(2) == 0x0304 && data.done();
      if (!version13) return "ServerHello: сервер не выбрал TLS 1.3";
    } else if (type == 0x0033) {
      if (share) return "ServerHello: два key_share";
      out.group = uint16_t(data.n(2));
      const View key = data.vec(2);
      out.key_share.assign(key.begin(), key.end());
      if (!data.done()) return "ServerHello: испорченный key_share";
      share = true;
    }
  }
  if (!ext.done()) return "ServerHello: испорченные расширения";
  if (!version13) return "ServerHello: сервер не выбрал TLS 1.3";
  if (!share) return "ServerHello: нет key_share";
  return nullptr;
}

const char* parseCertificate(View body, std::vector<Bytes>& chain) {
  chain.clear();
  Reader r(body);
  r.vec(1);  // request context, empty from a server
  Reader list(r.vec(3));
  if (!r.done()) return "Certificate: испорченное сообщение";
  while (list.ok() && !list.done()) {
    const View cert = list.vec(3);
    list.vec(2);  // per-entry extensions
    if (!list.ok() || cert.empty()) return "Certificate: испорченная запись";
    chain.emplace_back(cert.begin(), cert.end());
  }
  if (!list.done()) return "Certificate: испорченный список";
  if (chain.empty()) return "сервер не прислал сертификат";
  return nullptr;
}

const char* parseCertificateVerify(View body, CertificateVerify& out) {
  Reader r(body);
  out.scheme = uint16_t(r.n(2));
  const View sig = r.vec(2);
  if (!r.done() || sig.empty()) return "CertificateVerify: испорченное сообщение";
  out.signature.assign(sig.begin(), sig.end());
  return nullptr;
}

Bytes serverSignedContent(View transcript_hash) {
  const std::string_view label = "TLS 1.3, server CertificateVerify";
  Bytes c(64 + label.size() + 1 + transcript_hash.size(), 0x20);
  std::memcpy(c.data() + 64, label.data(), label.size());
  c[64 + label.size()] = 0;
  std::memcpy(c.data() + 64 + label.size() + 1, transcript_hash.data(), transcript_hash.size());
  return c;
}

}  // namespace proxy::tls13
