#pragma once
// The server's handshake messages as this client reads them (RFC 8446 section 4), and the
// reassembly of messages from records.
#include <optional>
#include <vector>

#include "tls13/key_schedule.h"

namespace proxy::tls13 {

enum HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
};

struct Message {
  uint8_t type = 0;
  Bytes body;  // without the 4-byte header
  Bytes whole; // with it, for the transcript
};

// Collects handshake bytes from records and hands out whole messages.
class Reassembler {
 public:
  void add(View bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // nullopt while incomplete; `bad` when a message is longer than this client accepts.
  std::optional<Message> next(bool& bad);
  bool empty() const { return buf_.empty(); }

 private:
  Bytes buf_;
};

struct ServerHello {
  uint16_t cipher = 0;
  uint16_t group = 0;
  Bytes key_share;
  Bytes session_id;
  bool retry_request = false;  // a HelloRetryRequest: only this and the session ID are read
};
// nullptr on success, else what is wrong.
const char* parseServerHello(View body, ServerHello& out);

// The entries' certificates, leaf first.
const char* parseCertificate(View body, std::vector<Bytes>& chain);

struct CertificateVerify {
  uint16_t scheme = 0;
  Bytes signature;
};
const char* parseCertificateVerify(View body, CertificateVerify& out);

// The content a server signs in CertificateVerify for a transcript hash.
Bytes serverSignedContent(View transcript_hash);

}  // namespace proxy::tls13
