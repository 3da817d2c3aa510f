/*
 * Gives the TLS tests their loopback peers: certificates made with the openssl tool, an s_server
 * child process, and a front that ends TLS and relays the plaintext to a backend port. makeCerts
 * has to run first, since both servers take the certificate and key files it leaves on disk.
 * TlsFront serves connections one at a time on its own thread and collects client plaintext in a
 * string shared with the test under a mutex. handshakeInMemory and pump drive a
 * proxy::tls13::Client, the first without sockets, the second over a connected one.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tlstest {
namespace {

// The string goes to the shell unquoted, so the directory and names given to makeCerts must hold
// no spaces or shell characters. Output is discarded, so the exception carries the command itself.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Only builds the command for run() to execute; any kind other than "ec" and "rsa" gets an Ed25519
// key.
std::string newKey(const std::string& kind, const std::string& path) {
  if (kind == "ec") return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path;
  if (kind == "rsa") return "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path;
  return "openssl genpkey -algorithm ED25519 -out " + path;
}

}  // namespace

uint16_t bindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero here, which lets the kernel choose the port; getsockname then
  // overwrites `a` with the choice.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

uint16_t freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const uint16_t port = bindLoopback(s);
  close(s);
  return port;
}

// A file that does not exist yet reads as an empty string, so waitOutput can start polling before
// the s_server child has created its output.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Certs makeCerts(const std::string& dir, const std::string& kind, const std::string& name) {
  Certs c{dir, dir + "/ca.pem", dir + "/ca.key", dir + "/" + kind + ".pem", dir + "/" + kind + ".key"};
  run("mkdir -p " + dir);
  run(newKey("ec", c.ca_key));
  run("openssl req -x509 -new -key " + c.ca_key + " -subj /CN=quarlo-test-ca -days 2 -out " + c.ca_pem);
  run(newKey(kind, c.key));
  run("openssl req -new -key " + c.key + " -subj /CN=" + name + " -out " + dir + "/leaf.csr");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next openssl command reads it.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:" << name << "\nextendedKeyUsage=serverAuth\n";
  run("openssl x509 -req -in " + dir + "/leaf.csr -CA " + c.ca_pem + " -CAkey " + c.ca_key +
      " -CAcreateserial -days 2 -extfile " + dir + "/ext.cnf -out " + c.cert);
  // ca_pem changes here from a path to the PEM text, so this must follow the signing command,
  // which needs the path. cert and key stay paths.
  c.ca_pem = readAll(c.ca_pem);
  return c;
}

// The port is picked before the fork because the child's arguments, the output file's name and
// port() all need it. The constructor returns once s_server has printed ACCEPT, so a test can
// connect straight away.
SServer::SServer(const Certs& certs, const std::string& suite, const std::vector<std::string>& extra) {
  port_ = freePort();
  out_ = certs.dir + "/s_server-" + std::to_string(port_) + ".out";
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"openssl", "s_server", "-tls1_3", "-accept", "127.0.0.1:" + std::to_string(port_),
                                   "-cert", certs.cert, "-key", certs.key, "-ciphersuites", suite,
                                   "-groups", "X25519", "-naccept", "1", "-ign_eof"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    // If the child kept its own copy of the write end, closing stdin_ in the parent would never
    // give it end of file.
    close(in[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("openssl", argv.data());
    // Reached only when execvp failed; _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  close(in[0]);
  stdin_ = in[1];
  if (!waitOutput("ACCEPT")) throw std::runtime_error("s_server did not start: " + output());
}

// SIGTERM also ends a server still waiting for its one connection, on which waitpid would
// otherwise block; waitpid then reaps the child.
SServer::~SServer() {
  if (stdin_ >= 0) close(stdin_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void SServer::type(const std::string& line) {
  const std::string l = line + "\n";
  if (write(stdin_, l.data(), l.size()) != ssize_t(l.size())) throw std::runtime_error("s_server stdin");
}

// Searches the whole output from the start on each pass, so text printed before the call matches
// too.
bool SServer::waitOutput(const std::string& needle, int ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TlsFront::TlsFront(const Certs& certs, uint16_t backend, std::optional<proxy::testing::Compression> compression) {
  listen_ = socket(AF_INET, SOCK_STREAM, 0);
  port_ = bindLoopback(listen_);
  if (!port_ || listen(listen_, 8) != 0) throw std::runtime_error("front listen");
  // The paths are captured by value, so the thread does not depend on the caller's Certs staying
  // alive.
  thread_ = std::thread([this, cert = certs.cert, key = certs.key, backend, compression] {
    for (int fd; (fd = accept(listen_, nullptr, nullptr)) >= 0;) {
      ++accepted_;
      if (compression)
        runOurs(fd, cert, key, backend, *compression);
      else
        run(fd, cert, key, backend);
    }
  });
}

// The order matters: shutdown makes the blocked accept fail and so ends the loop, join waits for a
// connection still being served, and only then is the descriptor closed, when the thread can no
// longer use it.
TlsFront::~TlsFront() {
  shutdown(listen_, SHUT_RDWR);
  thread_.join();
  close(listen_);
}

std::string TlsFront::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void TlsFront::keep(const void* data, size_t n) {
  std::lock_guard lock(mutex_);
  received_.append(static_cast<const char*>(data), n);
}

void TlsFront::run(int fd, const std::string& cert, const std::string& key, uint16_t backend) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const int back = connectLoopback(backend);
  if (SSL_accept(ssl) == 1 && back >= 0) {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
      // Bytes OpenSSL has already decrypted do not make fd readable, so poll is skipped while some
      // are pending; revents then stay zero and only the client side is served in that pass. Five
      // seconds without traffic end the relay.
      if (SSL_pending(ssl) == 0 && poll(p, 2, 5000) <= 0) break;
      uint8_t buf[16384];
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP))) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) keep(buf, size_t(n));
        if (n <= 0 || send(back, buf, size_t(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = recv(back, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, int(n)) != n) break;
      }
    }
  }
  // When the backend closes first, this sends the client close_notify before the TCP connection
  // goes.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (back >= 0) close(back);
  close(fd);
}

void TlsFront::runOurs(int fd, const std::string& cert, const std::string& key, uint16_t backend,
                       proxy::testing::Compression c) {
  namespace t = proxy::tls13;
  using proxy::testing::readRecord;
  using proxy::testing::sendAll;
  const int back = connectLoopback(backend);
  proxy::crypto::Bytes in;
  t::RawRecord r;
  proxy::testing::ServerHandshake hs;
  std::optional<proxy::testing::ClientHello> hello;
  if (back >= 0 && readRecord(fd, in, r) && r.type == t::kHandshake) hello = proxy::testing::parseClientHello(r.body);
  proxy::testing::ServerOptions options;
  options.compression = c;
  const auto flight = hello ? hs.flight(*hello, proxy::testing::certificateFromFiles(cert, key), options) : std::nullopt;
  bool open = flight && sendAll(fd, *flight);
  // The compatibility ChangeCipherSpec, then the client's Finished.
  uint8_t type = 0;
  proxy::crypto::Bytes content;
  // The && chain follows the order on the wire, each readRecord replacing r; a failed step stops
  // further reading and skips the relay, but still reaches the closes below.
  open = open && readRecord(fd, in, r) && r.type == t::kChangeCipherSpec && readRecord(fd, in, r) &&
         hs.read.open(r.body, type, content) && type == t::kHandshake && hs.finish(content);
  while (open) {
    pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
    // Bytes left over in `in` have already been taken off the socket, so poll would not report
    // them.
    if (in.empty() && poll(p, 2, 5000) <= 0) break;
    if (!in.empty() || (p[0].revents & (POLLIN | POLLHUP))) {
      // Any other content type, such as an alert or a handshake message, ends the relay.
      if (!readRecord(fd, in, r) || !hs.read.open(r.body, type, content) || type != t::kApplicationData) break;
      keep(content.data(), content.size());
      if (!sendAll(back, content)) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      uint8_t buf[t::kMaxPlaintext];
      const ssize_t n = recv(back, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(fd, hs.write.seal(t::kApplicationData, proxy::crypto::View(buf, size_t(n))))) break;
    }
  }
  if (back >= 0) close(back);
  close(fd);
}

bool handshakeInMemory(proxy::tls13::Client& c, proxy::testing::ServerHandshake& server,
                       const proxy::testing::ServerCertificate& cert, const proxy::testing::ServerOptions& options) {
  namespace t = proxy::tls13;
  if (!c.start()) return false;
  proxy::crypto::Bytes out = c.takeOutput();
  const char* bad = nullptr;
  const auto hello_record = t::takeRecord(out, bad);
  const auto hello = hello_record ? proxy::testing::parseClientHello(hello_record->body) : std::nullopt;
  const auto flight = hello ? server.flight(*hello, cert, options) : std::nullopt;
  if (!flight || !c.receive(*flight) || c.state() != t::Client::State::open) return false;
  out = c.takeOutput();
  const auto ccs = t::takeRecord(out, bad);
  const auto fin = t::takeRecord(out, bad);
  uint8_t type = 0;
  proxy::crypto::Bytes content;
  // out.empty() also requires that the client sent nothing after its Finished.
  return ccs && ccs->type == t::kChangeCipherSpec && fin && server.read.open(fin->body, type, content) &&
         type == t::kHandshake && server.finish(content) && out.empty();
}

int connectLoopback(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool pump(proxy::tls13::Client& c, int fd, const std::function<bool()>& done, int ms) {
  using State = proxy::tls13::Client::State;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Output is flushed before done() and the failed state are checked, so a final reply or an
    // alert is sent before pump returns.
    const auto out = c.takeOutput();
    for (size_t off = 0; off < out.size();) {
      const ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return done();
      off += size_t(n);
    }
    if (done()) return true;
    if (c.state() == State::failed || std::chrono::steady_clock::now() > end) return false;
    pollfd p{fd, POLLIN, 0};
    // The short wait lets done() and the deadline be checked about every 20 ms on a silent socket.
    if (poll(&p, 1, 20) > 0) {
      uint8_t buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        c.receiveEnd();
        return done();
      }
      c.receive(proxy::crypto::View(buf, size_t(n)));
    }
  }
}

}  // namespace tlstest
