#pragma once
// Our TLS 1.3 server side, for the tests and the test server only: the ClientHello as a
// server reads it, and the server's first flight (ServerHello, the compatibility
// ChangeCipherSpec, EncryptedExtensions, the certificate, plain or compressed, CertificateVerify,
// Finished) with the record keys that follow it. No I/O of its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tls13/record.h"

namespace proxy::testing {

using crypto::Bytes;
using crypto::View;

struct ClientHello {
  Bytes message;  // the handshake message, header included
  Bytes random, session_id;
  std::string sni;
  std::vector<uint16_t> ciphers;
  bool tls13 = false;
  bool brotli = false;  // offers brotli certificate compression
  Bytes x25519_share;   // the standalone share, or the hybrid's last 32 bytes
  Bytes hybrid_share;   // ek || x25519, when offered
};

// nullopt for anything that is not a ClientHello a server can answer.
std::optional<ClientHello> parseClientHello(View message);

// A chain (leaf first) and what signs for the leaf's key in CertificateVerify.
struct ServerCertificate {
  std::vector<Bytes> chain;
  uint16_t scheme = 0;
  std::function<Bytes(View)> sign;
};
// From PEM files made by the openssl tool: the leaf and its key (EC P-256 or Ed25519).
ServerCertificate certificateFromFiles(const std::string& cert_pem, const std::string& key_pem);

// How the certificate goes out when the client offers brotli: as it is, compressed, or
// compressed with one fault a broken or hostile server could send.
enum class Compression { none, brotli, corrupt, oversized, shortLength, longLength, otherAlgorithm };

struct ServerOptions {
  uint16_t suite = 0;  // 0: the client's first TLS 1.3 suite
  bool hybrid = true;  // X25519MLKEM768 when the client offers it
  Compression compression = Compression::none;
};

// The message that carries the certificate for these options: Certificate, or
// CompressedCertificate (with its fault).
Bytes certificateMessage(const std::vector<Bytes>& chain, Compression compression);
// Brotli at its best quality, for the certificate and the tests.
Bytes brotliCompress(View data);

class ServerHandshake {
 public:
  // The server's whole first flight for hello, as one write; nullopt with why() when the
  // client offers nothing this server takes.
  std::optional<Bytes> flight(const ClientHello& hello, const ServerCertificate& cert, const ServerOptions& options);
  // The content of the client's first protected handshake record: true when it is its
  // Finished, and then both directions have their application keys.
  bool finish(View content);

  const std::string& why() const { return why_; }
  uint16_t suite() const { return suite_.id; }
  uint16_t group() const { return group_; }
  tls13::Protection read, write;

 private:
  tls13::Suite suite_;
  uint16_t group_ = 0;
  Bytes client_handshake_, client_app_, server_app_, server_done_;
  std::string why_;
};

// Blocking socket helpers for the servers built on this.
// All of data to fd; false when the peer is gone.
bool sendAll(int fd, View data);
// The next whole record from fd, buf keeping what came after it; false at the end of the
// stream or on a header that is no TLS record.
bool readRecord(int fd, Bytes& buf, tls13::RawRecord& out);

}  // namespace proxy::testing
