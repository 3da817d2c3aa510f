/*
 * Listens on a loopback port and serves connections one after another on its own thread. The
 * constructor finishes the certificate, context and socket before that thread starts, so port() is
 * valid once the object exists. A Visit is added only after its connection has ended, so a test
 * may have to wait for it to appear in visits(). The mutex guards that list, the one thing both
 * threads use while serving.
 */
#pragma once
// A TLS server for the probe's tests: a self-signed certificate made at start, and a record of
// what each client did (the server name it asked for, whether the handshake completed, and
// how many bytes of data it sent afterwards).
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarlo::app::test {

class TlsWitness {
 public:
  struct Visit {
    std::string serverName;
    bool handshake = false;
    long dataBytes = 0;
  };

  TlsWitness() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("witness.invalid"), -1, -1, 0);
    // Issuer equal to subject, signed with its own key: self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // No port was set, so bind() got 0 and the system chose one; read it back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsWitness() {
    stop_ = true;
    // The thread uses the socket and the context, so it must end before either is released.
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::vector<Visit> visits() {
    std::lock_guard l(mu_);
    return visits_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A silent client fails its read after 3 seconds instead of holding the thread, and with it
      // the destructor.
      timeval tv{3, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Visit v;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        v.handshake = true;
        if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) v.serverName = sni;
        char buf[512];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) v.dataBytes += n;
      }
      SSL_free(ssl);
      ::close(c);
      std::lock_guard l(mu_);
      visits_.push_back(v);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Visit> visits_;
};

}  // namespace quarlo::app::test
