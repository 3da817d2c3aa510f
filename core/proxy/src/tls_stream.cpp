// TLS through OpenSSL over the TCP stream: the server name goes out as SNI and the
// certificate must chain to the trusted roots and carry that name.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/ip.h"
#include "stream.h"

namespace proxy {
namespace {

// Takes the oldest queued error and drops the rest, so that they can't be mistaken for the result
// of a later call.
std::string opensslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The socket BIO, but writing with MSG_NOSIGNAL: a server that goes away must fail the write,
// not raise SIGPIPE in a process that did not ask for it.
int sendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, size_t(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return int(n);
}

// Built once on first use and shared by all streams for the life of the process. Everything except
// the write function is borrowed from OpenSSL's own socket BIO, so descriptor handling and retry
// flags on reads work as usual.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quarlo socket");
    BIO_meth_set_write(m, sendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {}
  // SSL_free() also frees the BIO. It runs before raw_ is destroyed, and the BIO was set up not to
  // close the descriptor, so the socket is closed once, by raw_.
  ~TlsStream() override { SSL_free(ssl_); }

  int fd() const override { return raw_->fd(); }

  // Runs in two steps, the TCP connect and then the TLS handshake, and resumes where it stopped
  // when called again. connected_ keeps the finished first step from being repeated while
  // SSL_connect() waits for more data.
  Io handshake() override {
    if (ready_) return Io::ok;
    if (!connected_) {
      Io io = raw_->handshake();
      if (io != Io::ok) {
        if (io == Io::failed) error_ = raw_->error();
        return io;
      }
      connected_ = true;
    }
    // SSL_get_error() looks at the thread's error queue, so an old entry could turn a plain wait
    // into a failure. The same clearing precedes the other SSL calls of this class.
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) {
      ready_ = true;
      return Io::ok;
    }
    return status(rc, "TLS");
  }

  // Can answer wantWrite as well as wantRead, since TLS may have to send protocol messages of its
  // own during a read; the caller must wait for the readiness named, not the one it expects.
  IoResult read(uint8_t* buf, size_t cap) override {
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf, cap, &n);
    if (rc == 1) return {Io::ok, n};
    return {status(rc, "TLS read")};
  }

  IoResult write(const uint8_t* data, size_t len) override {
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_write_ex(ssl_, data, len, &n);
    if (rc == 1) return {Io::ok, n};
    return {status(rc, "TLS write")};
  }

  // Sends close_notify but leaves the TCP sending side open. SSL_shutdown() returns 0 when only
  // our notice is out and 1 when the peer's has come too; both count as done.
  Io shutdownWrite() override {
    ERR_clear_error();
    int rc = SSL_shutdown(ssl_);
    if (rc >= 0) return Io::ok;  // close_notify is out; the peer's may still come
    return status(rc, "TLS shutdown");
  }

  std::string error() const override { return error_; }

 private:
  Io status(int rc, const char* what) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: return Io::wantRead;
      case SSL_ERROR_WANT_WRITE: return Io::wantWrite;
      case SSL_ERROR_ZERO_RETURN: return Io::closed;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          // A peer that closes without a close_notify after the handshake has ended its
          // data, as many servers do; before it, the connection was refused or cut.
          if (ready_ && errno == 0) return Io::closed;
          error_ = std::string(what) + ": " + (errno ? std::strerror(errno) : "соединение закрыто");
          return Io::failed;
        }
        break;
      case SSL_ERROR_SSL:
        // OpenSSL 3 reports a TCP end without close_notify as this error. After the handshake
        // and between records it ends the stream as close_notify would (the server's data is
        // all delivered); inside a record it is a cut connection.
        if (ready_ && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING && !SSL_has_pending(ssl_)) {
          ERR_clear_error();
          return Io::closed;
        }
        break;
      default: break;
    }
    long verify = SSL_get_verify_result(ssl_);
    if (!ready_ && verify != X509_V_OK)
      error_ = std::string(what) + ": " + X509_verify_cert_error_string(verify);
    else
      error_ = std::string(what) + ": " + opensslText();
    ERR_clear_error();
    return Io::failed;
  }

  std::unique_ptr<Stream> raw_;
  SSL* ssl_;
  bool connected_ = false;
  bool ready_ = false;
  std::string error_;
};

// One context with its trusted roots serves every stream; each SSL holds its own reference to it,
// so a stream may outlive this object.
class TlsClient final : public StreamSecurity {
 public:
  TlsClient(std::unique_ptr<SSL_CTX, CtxFree> ctx, std::string serverName)
      : ctx_(std::move(ctx)), serverName_(std::move(serverName)) {}

  quarlo::Result<std::unique_ptr<Stream>> secure(std::unique_ptr<Stream> raw) const override {
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl) return quarlo::Error("TLS: " + opensslText());
    // The stream owns ssl from here on, so each error return below frees both it and the raw
    // stream.
    auto stream = std::make_unique<TlsStream>(std::move(raw), ssl);
    SSL_set_connect_state(ssl);
    BIO* bio = BIO_new(socketMethod());
    if (!bio) return quarlo::Error("TLS: " + opensslText());
    BIO_set_fd(bio, stream->fd(), BIO_NOCLOSE);
    // Passing the same BIO for reading and writing hands over a single reference, which SSL_free()
    // releases.
    SSL_set_bio(ssl, bio, bio);
    // A write may finish after part of the data, and a retry may come from another address: the
    // session's staging buffer can grow and move between two attempts at the same bytes.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    auto ip = platform::parseAddress(serverName_);
    if (ip.ok()) {
      // An address is checked against the certificate's IP names and never sent as SNI.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str()) != 1)
        return quarlo::Error("TLS: " + opensslText());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Both calls are needed: the first tells the server which certificate to present, the second
      // checks the one received. Without the second, a certificate for any other name under a
      // trusted root would pass.
      if (SSL_set_tlsext_host_name(ssl, serverName_.c_str()) != 1 ||
          X509_VERIFY_PARAM_set1_host(param, serverName_.c_str(), 0) != 1)
        return quarlo::Error("TLS: " + opensslText());
    }
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::string serverName_;
};

}  // namespace

// Prepares the context once, so bad settings show up here and not at the first connection.
quarlo::Result<std::unique_ptr<StreamSecurity>> tlsSecurity(const TlsSecurity& settings) {
  if (settings.serverName.empty()) return quarlo::Error("TLS: не задано имя сервера");
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return quarlo::Error("TLS: " + opensslText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With this mode and no callback, a chain that does not verify makes the handshake itself fail.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Given certificates replace the system's roots and are not added to them, since the default
  // paths are loaded only when caPem is empty.
  if (settings.caPem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return quarlo::Error("TLS: " + opensslText());
  } else {
    // The BIO reads caPem in place without copying it, so the text must stay alive until
    // BIO_free().
    BIO* bio = BIO_new_mem_buf(settings.caPem.data(), int(settings.caPem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store takes its own reference to each certificate, so ours is released right after.
      added += X509_STORE_add_cert(store, cert) == 1;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (added == 0) return quarlo::Error("TLS: нет доверенных сертификатов");
  }
  return std::unique_ptr<StreamSecurity>(new TlsClient(std::move(ctx), settings.serverName));
}

}  // namespace proxy
