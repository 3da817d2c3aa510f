#pragma once
// `openssl s_server -tls1_3` on loopback for the TLS client's tests: certificates made with the
// openssl tool in a temporary folder, the server's stdin as a pipe (its commands: "k" asks for
// a KeyUpdate, "Q" ends with close_notify) and its stdout in a file.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tls13/client.h"
#include "tls13_server.h"

namespace tlstest {

struct Certs {
  std::string dir;
  std::string ca_pem, ca_key, cert, key;
};
// A CA and a leaf for `name` it signed; `kind` is "ec" (P-256), "rsa" or "ed25519".
Certs makeCerts(const std::string& dir, const std::string& kind, const std::string& name);
std::string readAll(const std::string& path);
// A loopback TCP port free a moment ago.
uint16_t freePort();
// Binds fd to 127.0.0.1 on a free port; the port, or 0.
uint16_t bindLoopback(int fd);

class SServer {
 public:
  SServer(const Certs& certs, const std::string& suite, const std::vector<std::string>& extra = {});
  ~SServer();
  uint16_t port() const { return port_; }
  void type(const std::string& line);
  std::string output() const { return readAll(out_); }
  bool waitOutput(const std::string& needle, int ms = 5000) const;

 private:
  int pid_ = -1, stdin_ = -1;
  uint16_t port_ = 0;
  std::string out_;
};

// One TLS 1.3 connection ended with OpenSSL's defaults and its plaintext relayed to a loopback
// port: a real site's TLS in front of a server that speaks none (nghttpd would ask for P-256).
// With `compression` set the TLS is our own server side instead, which sends the certificate
// that way when the client offers brotli (OpenSSL 3.0 cannot compress certificates).
// Connections are served one after another until the front goes, since a client that gives up
// on a site may dial it again.
class TlsFront {
 public:
  TlsFront(const Certs& certs, uint16_t backend,
           std::optional<proxy::testing::Compression> compression = std::nullopt);
  ~TlsFront();
  uint16_t port() const { return port_; }
  // Every plaintext byte the clients sent, all connections together.
  std::string received() const;
  // The connections taken so far, handshake done or not.
  int accepted() const { return accepted_; }

 private:
  void run(int fd, const std::string& cert, const std::string& key, uint16_t backend);
  void runOurs(int fd, const std::string& cert, const std::string& key, uint16_t backend, proxy::testing::Compression c);
  void keep(const void* data, size_t n);
  int listen_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string received_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Our client and our server side joined in memory: the ClientHello in, the server's flight
// out, the client's Finished back. true when both ends have their application keys; when the
// client refused the flight, its alert is still in its output.
bool handshakeInMemory(proxy::tls13::Client& c, proxy::testing::ServerHandshake& server,
                       const proxy::testing::ServerCertificate& cert, const proxy::testing::ServerOptions& options = {});

int connectLoopback(uint16_t port);
// Moves bytes between the client and the socket until done() holds, the client fails or ms
// pass; false unless done() held.
bool pump(proxy::tls13::Client& c, int fd, const std::function<bool()>& done, int ms = 5000);

}  // namespace tlstest
