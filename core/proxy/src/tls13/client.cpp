#include "tls13/client.h"

#include <algorithm>
#include <utility>

#include "crypto/x509.h"
#include "tls13/certificate_compression.h"

namespace proxy::tls13 {
namespace {

constexpr uint8_t kAlertCloseNotify = 0;
constexpr uint8_t kAlertUnexpectedMessage = 10;
constexpr uint8_t kAlertBadRecordMac = 20;
constexpr uint8_t kAlertHandshakeFailure = 40;
constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertIllegalParameter = 47;
constexpr uint8_t kAlertDecodeError = 50;
constexpr uint8_t kAlertDecryptError = 51;

// The payload of one 1208-byte segment: less the record header, the AEAD tag and the type byte.
constexpr size_t kRecordGrowth = 1208 - kRecordHeader - crypto::kAeadTag - 1;
constexpr uint64_t kRecordBoostAfter = 128 * 1024;

// A peer may send empty records and post-handshake messages; a run of them without data is
// bounded so a peer cannot keep the client busy for nothing.
constexpr int kMaxEmptyRecords = 32;

bool schemeAccepted(uint16_t s) {
  using namespace crypto;
  return s == kEcdsaP256Sha256 || s == kEcdsaP384Sha384 || s == kEcdsaP521Sha512 || s == kRsaPssSha256 ||
         s == kRsaPssSha384 || s == kRsaPssSha512 || s == kEd25519;
}

}  // namespace

struct Client::Secrets {
  std::unique_ptr<KeySchedule> schedule;
  Bytes client_handshake, server_handshake;
  ~Secrets() {
    crypto::wipe(client_handshake);
    crypto::wipe(server_handshake);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)), secrets_(std::make_unique<Secrets>()) {}
Client::~Client() = default;

bool Client::start() {
  if (state_ != State::idle) return state_ != State::failed;
  hello_ = buildChromeHello(options_.hello);
  if (options_.seal_hello && !options_.seal_hello(hello_.message, hello_.keys))
    return fail("ClientHello не запечатан");
  queue(plainRecord(kHandshake, 0x0301, hello_.message));
  state_ = State::handshaking;
  return true;
}

bool Client::fail(std::string why, uint8_t alert) {
  if (state_ == State::failed) return false;
  if (alert && !write_closed_) sendAlert(alert);
  state_ = State::failed;
  error_ = "TLS: " + why;
  return false;
}

void Client::sendAlert(uint8_t description) {
  const uint8_t body[2] = {uint8_t(description == kAlertCloseNotify ? 1 : 2), description};
  queue(write_.active() ? write_.seal(kAlert, View(body, 2)) : plainRecord(kAlert, 0x0303, View(body, 2)));
  write_closed_ = true;
}

Bytes Client::takeOutput() { return std::exchange(out_, {}); }
Bytes Client::takeData() { return std::exchange(data_, {}); }

bool Client::receive(View bytes) { return receive(bytes, nullptr); }

bool Client::receive(View bytes, const std::function<bool()>& after_data) {
  if (state_ == State::failed) return false;
  if (state_ == State::peerClosed) return true;  // nothing after close_notify counts
  raw_.insert(raw_.end(), bytes.begin(), bytes.end());
  if (stopped_) return true;
  for (;;) {
    const char* bad = nullptr;
    auto rec = takeRecord(raw_, bad);
    if (bad) return fail(bad, kAlertDecodeError);
    if (!rec) return true;
    const size_t before = data_.size();
    if (!onRecord(*rec)) return false;
    if (state_ == State::peerClosed) return true;
    if (after_data && data_.size() > before && !after_data()) {
      stopped_ = true;
      return true;
    }
  }
}

void Client::receiveEnd() {
  if (state_ == State::failed || state_ == State::peerClosed) return;
  if (state_ != State::open) {
    fail("сервер закрыл соединение до конца рукопожатия");
    return;
  }
  if (!raw_.empty() || !handshake_.empty()) {
    fail("соединение оборвалось посреди записи");
    return;
  }
  eof_without_notify_ = true;
  state_ = State::peerClosed;
}

bool Client::onRecord(const RawRecord& r) {
  if (r.type == kChangeCipherSpec) {
    // Only as the compatibility record during the handshake.
    if (step_ == Step::done || r.body.size() != 1 || r.body[0] != 1 || ++ccs_seen_ > 1)
      return fail("неожиданный ChangeCipherSpec", kAlertUnexpectedMessage);
    return true;
  }
  if (!read_.active()) {
    if (r.type == kAlert) return onAlert(r.body);
    if (r.type != kHandshake) return fail("запись до ServerHello", kAlertUnexpectedMessage);
    return onHandshakeBytes(r.body);
  }
  if (r.type != kApplicationData) return fail("незашифрованная запись после ServerHello", kAlertUnexpectedMessage);
  uint8_t type = 0;
  Bytes content;
  if (!read_.open(r.body, type, content)) return fail("запись не расшифровывается", kAlertBadRecordMac);
  if (type == kAlert) return onAlert(content);
  if (type == kHandshake) {
    if (content.empty()) return fail("пустая запись рукопожатия", kAlertUnexpectedMessage);
    if (++empty_records_ > kMaxEmptyRecords) return fail("слишком много записей без данных", kAlertUnexpectedMessage);
    return onHandshakeBytes(content);
  }
  if (type != kApplicationData) return fail("неизвестный тип записи", kAlertUnexpectedMessage);
  if (step_ != Step::done) return fail("данные до конца рукопожатия", kAlertUnexpectedMessage);
  if (content.empty()) {
    if (++empty_records_ > kMaxEmptyRecords) return fail("слишком много пустых записей", kAlertUnexpectedMessage);
    return true;
  }
  empty_records_ = 0;
  data_.insert(data_.end(), content.begin(), content.end());
  return true;
}

bool Client::onAlert(View body) {
  if (body.size() != 2) return fail("испорченное предупреждение", kAlertDecodeError);
  if (body[1] == kAlertCloseNotify) {
    state_ = State::peerClosed;
    return true;
  }
  state_ = State::failed;
  error_ = "TLS: сервер прервал соединение (предупреждение " + std::to_string(body[1]) + ")";
  return false;
}

bool Client::onHandshakeBytes(View bytes) {
  handshake_.add(bytes);
  for (;;) {
    bool bad = false;
    auto m = handshake_.next(bad);
    if (bad) return fail("слишком длинное сообщение рукопожатия", kAlertDecodeError);
    if (!m) return true;
    if (!onMessage(*m)) return false;
  }
}

bool Client::onMessage(const Message& m) {
  switch (step_) {
    case Step::serverHello:
      if (m.type != kServerHello) return fail("ожидался ServerHello", kAlertUnexpectedMessage);
      return onServerHello(m);
    case Step::encryptedExtensions:
      if (m.type != kEncryptedExtensions) return fail("ожидался EncryptedExtensions", kAlertUnexpectedMessage);
      transcript_->update(m.whole);
      step_ = Step::certificate;
      return true;
    case Step::certificate:
      if (m.type == kCertificateRequest) return fail("сервер просит сертификат клиента", kAlertHandshakeFailure);
      if (m.type == kCompressedCertificate) {
        Bytes body;
        if (const char* bad = decompressCertificate(m.body, body)) return fail(bad, kAlertBadCertificate);
        return onCertificate(body, m.whole);
      }
      if (m.type != kCertificate) return fail("ожидался Certificate", kAlertUnexpectedMessage);
      return onCertificate(m.body, m.whole);
    case Step::certificateVerify:
      if (m.type != kCertificateVerify) return fail("ожидался CertificateVerify", kAlertUnexpectedMessage);
      return onCertificateVerify(m);
    case Step::finished:
      if (m.type != kFinished) return fail("ожидался Finished", kAlertUnexpectedMessage);
      return onFinished(m);
    case Step::done:
      return onPostHandshake(m);
  }
  return false;
}

bool Client::onServerHello(const Message& m) {
  ServerHello sh;
  if (const char* bad = parseServerHello(m.body, sh)) return fail(bad, kAlertIllegalParameter);
  if (sh.retry_request)
    return fail("сервер ответил HelloRetryRequest: повтор ClientHello не поддерживается", kAlertHandshakeFailure);
  const View sent_sid(hello_.message.data() + kHelloSessionIdOffset, kSessionId);
  if (!std::equal(sh.session_id.begin(), sh.session_id.end(), sent_sid.begin(), sent_sid.end()))
    return fail("ServerHello: не тот session ID", kAlertIllegalParameter);
  if (!suiteFor(sh.cipher, suite_)) return fail("ServerHello: шифр не из предложенных", kAlertIllegalParameter);

  Bytes shared;
  group_ = sh.group;
  if (sh.group == kGroupX25519) {
    if (!crypto::x25519(hello_.keys.x25519.priv, sh.key_share, shared))
      return fail("ServerHello: негодный ключ X25519", kAlertIllegalParameter);
  } else if (sh.group == kGroupX25519MlKem768) {
    namespace kem = crypto::mlkem768;
    if (sh.key_share.size() != kem::kCiphertext + crypto::kX25519)
      return fail("ServerHello: гибридный ключ не той длины", kAlertIllegalParameter);
    Bytes classic, pq;
    const View share(sh.key_share);
    if (!crypto::x25519(hello_.keys.hybrid_x25519.priv, share.subspan(kem::kCiphertext), classic))
      return fail("ServerHello: негодный ключ X25519", kAlertIllegalParameter);
    if (!kem::decapsulate(hello_.keys.mlkem.decaps, share.first(kem::kCiphertext), pq))
      return fail("ServerHello: ML-KEM не раскрылся", kAlertIllegalParameter);
    shared = pq;
    shared.insert(shared.end(), classic.begin(), classic.end());
    crypto::wipe(pq);
    crypto::wipe(classic);
  } else {
    return fail("ServerHello: группа не из предложенных", kAlertIllegalParameter);
  }
  // Keys change after ServerHello; a message may not straddle that.
  if (!handshake_.empty()) return fail("ServerHello: лишние байты в записи", kAlertUnexpectedMessage);

  transcript_ = std::make_unique<crypto::Hasher>(suite_.hash);
  transcript_->update(hello_.message);
  transcript_->update(m.whole);
  const Bytes h = transcript_->current();
  secrets_->schedule = std::make_unique<KeySchedule>(suite_.hash, shared);
  crypto::wipe(shared);
  secrets_->client_handshake = secrets_->schedule->clientHandshake(h);
  secrets_->server_handshake = secrets_->schedule->serverHandshake(h);
  read_.install(suite_, secrets_->server_handshake);
  step_ = Step::encryptedExtensions;
  return true;
}

// A compressed certificate arrives here decompressed; the transcript takes the message as sent.
bool Client::onCertificate(View body, View whole) {
  if (const char* bad = parseCertificate(body, chain_)) return fail(bad, kAlertDecodeError);
  if (options_.check_certificate) {
    verdict_ = options_.check_certificate(chain_);
  } else {
    const quarlo::Error e = crypto::verifyChain(chain_, options_.roots_pem, options_.verify_host);
    verdict_.kind = e ? CertVerdict::rejected : CertVerdict::trusted;
    verdict_.error = e.text;
  }
  if (verdict_.kind == CertVerdict::rejected) return fail(verdict_.error, kAlertBadCertificate);
  transcript_->update(whole);
  step_ = Step::certificateVerify;
  return true;
}

bool Client::onCertificateVerify(const Message& m) {
  CertificateVerify cv;
  if (const char* bad = parseCertificateVerify(m.body, cv)) return fail(bad, kAlertDecodeError);
  if (!schemeAccepted(cv.scheme)) return fail("CertificateVerify: алгоритм подписи не из принятых", kAlertIllegalParameter);
  const Bytes content = serverSignedContent(transcript_->current());
  const bool ok = verdict_.kind == CertVerdict::authenticated
                      ? cv.scheme == crypto::kEd25519 && crypto::verifyEd25519(verdict_.ed25519_key, content, cv.signature)
                      : crypto::verifyWithCertificate(chain_[0], cv.scheme, content, cv.signature);
  if (!ok) return fail("CertificateVerify: подпись неверна", kAlertDecryptError);
  transcript_->update(m.whole);
  step_ = Step::finished;
  return true;
}

bool Client::onFinished(const Message& m) {
  const Bytes expected = finishedMac(suite_.hash, secrets_->server_handshake, transcript_->current());
  if (!crypto::equalConstantTime(expected, m.body)) return fail("Finished сервера неверен", kAlertDecryptError);
  if (!handshake_.empty()) return fail("лишние байты после Finished", kAlertUnexpectedMessage);
  transcript_->update(m.whole);
  const Bytes server_done = transcript_->current();

  Bytes fin{kFinished, 0, 0, uint8_t(crypto::hashSize(suite_.hash))};
  const Bytes mac = finishedMac(suite_.hash, secrets_->client_handshake, server_done);
  fin.insert(fin.end(), mac.begin(), mac.end());
  // The compatibility ChangeCipherSpec and our Finished leave in one write.
  queue(plainRecord(kChangeCipherSpec, 0x0303, Bytes{1}));
  write_.install(suite_, secrets_->client_handshake);
  queue(write_.seal(kHandshake, fin));

  read_.install(suite_, secrets_->schedule->serverApplication(server_done));
  write_.install(suite_, secrets_->schedule->clientApplication(server_done));
  secrets_ = std::make_unique<Secrets>();
  step_ = Step::done;
  state_ = State::open;
  return true;
}

bool Client::onPostHandshake(const Message& m) {
  if (m.type == kNewSessionTicket) return true;  // no resumption
  if (m.type != kKeyUpdate) return fail("неожиданное сообщение после рукопожатия", kAlertUnexpectedMessage);
  if (m.body.size() != 1 || m.body[0] > 1) return fail("испорченный KeyUpdate", kAlertDecodeError);
  if (!handshake_.empty()) return fail("KeyUpdate не на границе записи", kAlertUnexpectedMessage);
  ++peer_updates_;
  read_.install(suite_, nextTrafficSecret(suite_.hash, read_.secret()));
  if (m.body[0] == 1 && !write_closed_) return keyUpdate(false);
  return true;
}

bool Client::keyUpdate(bool request_peer) {
  if (state_ != State::open && state_ != State::peerClosed) return false;
  if (write_closed_) return false;
  const Bytes msg{kKeyUpdate, 0, 0, 1, uint8_t(request_peer ? 1 : 0)};
  queue(write_.seal(kHandshake, msg));
  write_.install(suite_, nextTrafficSecret(suite_.hash, write_.secret()));
  return true;
}

bool Client::write(View data) {
  if ((state_ != State::open && state_ != State::peerClosed) || write_closed_) return false;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), nextRecordSize());
    queue(write_.seal(kApplicationData, data.first(n)));
    data = data.subspan(n);
  }
  return true;
}

void Client::queue(const Bytes& record) {
  out_.insert(out_.end(), record.begin(), record.end());
  bytes_sent_ += record.size();
}

// Application records grow by one segment's payload each until the connection has sent 128 KiB,
// so the first bytes arrive without waiting for a whole 16 KiB record, as the TLS of the
// reference client sends them. Every record written counts towards the 128 KiB; only
// application records count as steps. Neither count ever starts again.
size_t Client::nextRecordSize() {
  if (bytes_sent_ >= kRecordBoostAfter) return kMaxPlaintext;
  ++app_records_;
  return size_t(std::min<uint64_t>(kMaxPlaintext, app_records_ * kRecordGrowth));
}

void Client::close() {
  if (write_closed_ || !write_.active()) return;
  sendAlert(kAlertCloseNotify);
}

}  // namespace proxy::tls13
