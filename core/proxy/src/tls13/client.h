#pragma once
// Our TLS 1.3 client, without I/O of its own: received bytes go in, bytes to send and
// application data come out. The socket around it (and REALITY's hooks into the ClientHello and
// the certificate check) are the caller's. No resumption, no early data, no client
// certificate; a HelloRetryRequest ends the handshake. A compressed certificate (brotli, the
// one algorithm the ClientHello offers) is read as the plain one.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tls13/chrome_hello.h"
#include "tls13/messages.h"
#include "tls13/record.h"

namespace proxy::tls13 {

struct CertVerdict {
  enum Kind { trusted, authenticated, rejected };
  Kind kind = rejected;
  // For `authenticated`: the certificate's raw Ed25519 key CertificateVerify is checked with.
  Bytes ed25519_key;
  std::string error;  // for `rejected`
};

struct ClientOptions {
  HelloOptions hello;
  // The default certificate check: path validation to these roots (PEM; the system's when
  // empty) with this host name (none when empty).
  std::string roots_pem;
  std::string verify_host;
  // Changes the finished ClientHello before it is sent and hashed (the session ID); false
  // fails the connection before anything is sent.
  std::function<bool(Bytes& message, const HelloKeys& keys)> seal_hello;
  // Replaces the default certificate check.
  std::function<CertVerdict(const std::vector<Bytes>& chain)> check_certificate;
};

class Client {
 public:
  enum class State { idle, handshaking, open, peerClosed, failed };

  explicit Client(ClientOptions options);
  ~Client();

  // Queues the ClientHello; false when the seal hook refused it.
  bool start();
  // Bytes read from the socket. false once the connection has failed (see error()).
  bool receive(View bytes);
  // The same, with after_data() run after each record that carried application data; when it
  // says false, reading stops there and the bytes after that record stay in unparsed() (the
  // peer switched that direction away from records, as the Vision flow does).
  bool receive(View bytes, const std::function<bool()>& after_data);
  bool stopped() const { return stopped_; }
  // The socket reached its end. After the handshake and at a record boundary this is the end
  // of the stream like close_notify (closedWithoutNotify() then says which); in the middle of
  // a record or the handshake it is a failure.
  void receiveEnd();
  bool closedWithoutNotify() const { return eof_without_notify_; }
  // What is to be written to the socket now.
  Bytes takeOutput();
  bool hasOutput() const { return !out_.empty(); }

  // Application data: queued as records, the first ones small and growing (1186, 2372, ...
  // bytes) until 128 KiB have been sent, then of 16 KiB; nothing for an empty write.
  bool write(View data);
  // Application data received and not yet taken.
  Bytes takeData();
  size_t dataAvailable() const { return data_.size(); }
  // close_notify; nothing may be written after it.
  void close();
  // Our sending keys move on; with request_peer the server is asked to move its own too.
  bool keyUpdate(bool request_peer);

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  CertVerdict::Kind verdict() const { return verdict_.kind; }
  uint16_t cipher() const { return suite_.id; }
  uint16_t group() const { return group_; }
  const Bytes& sentHello() const { return hello_.message; }
  // Received bytes not yet parsed as records.
  const Bytes& unparsed() const { return raw_; }
  Bytes takeUnparsed() { return std::exchange(raw_, {}); }
  bool writeClosed() const { return write_closed_; }
  // Every byte written as records so far, handshake included.
  uint64_t bytesSent() const { return bytes_sent_; }
  // How many KeyUpdates the server sent (for tests and logs).
  int peerKeyUpdates() const { return peer_updates_; }

 private:
  enum class Step { serverHello, encryptedExtensions, certificate, certificateVerify, finished, done };
  bool fail(std::string why, uint8_t alert = 0);
  bool onRecord(const RawRecord& r);
  bool onAlert(View body);
  bool onHandshakeBytes(View bytes);
  bool onMessage(const Message& m);
  bool onServerHello(const Message& m);
  bool onCertificate(View body, View whole);
  bool onCertificateVerify(const Message& m);
  bool onFinished(const Message& m);
  bool onPostHandshake(const Message& m);
  void sendAlert(uint8_t description);
  void queue(const Bytes& record);
  size_t nextRecordSize();

  ClientOptions options_;
  Hello hello_;
  State state_ = State::idle;
  Step step_ = Step::serverHello;
  std::string error_;
  Bytes raw_, out_, data_;
  Reassembler handshake_;
  Suite suite_;
  uint16_t group_ = 0;
  std::unique_ptr<crypto::Hasher> transcript_;
  struct Secrets;
  std::unique_ptr<Secrets> secrets_;
  Protection read_, write_;
  std::vector<Bytes> chain_;
  CertVerdict verdict_;
  bool write_closed_ = false;
  bool eof_without_notify_ = false;
  bool stopped_ = false;
  int empty_records_ = 0;
  int ccs_seen_ = 0;
  int peer_updates_ = 0;
  uint64_t bytes_sent_ = 0, app_records_ = 0;
};

}  // namespace proxy::tls13
