#include "session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "crypto/mlkem.h"
#include "h2.h"
#include "vision.h"
#include "vless.h"
#include "tls13/key_schedule.h"
#include "tls13/messages.h"
#include "tls13/record.h"
#include "wire.h"

namespace fallback_server {
namespace c = proxy::crypto;
namespace t = proxy::tls13;

namespace {

// The records a REALITY server allows before the client's Finished are capped at this size.
constexpr size_t kMaxClientRecord = 8192;

struct Signer {
  EVP_PKEY* key = nullptr;
  Bytes cert;  // DER, self-signed
  Bytes pub;
  Signer() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 0);
    X509_set_pubkey(x, key);
    X509_sign(x, key, nullptr);
    const int n = i2d_X509(x, nullptr);
    cert.resize(size_t(n));
    uint8_t* p = cert.data();
    i2d_X509(x, &p);
    X509_free(x);
    pub.resize(32);
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  }
  Bytes sign(View msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes sig(64);
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

// Appends without the vector range insert GCC 12 misreads at -O2.
void append(Bytes& to, View from) {
  if (from.empty()) return;
  const size_t at = to.size();
  to.resize(at + from.size());
  std::memcpy(to.data() + at, from.data(), from.size());
}

// Copies both ways until both directions ended.
void relay(int a, int b) {
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    pollfd p[2] = {{a, short(a_open ? POLLIN : 0), 0}, {b, short(b_open ? POLLIN : 0), 0}};
    if (poll(p, 2, 30000) <= 0) return;
    uint8_t buf[16384];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      const ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
      } else if (!sendAll(to, View(buf, size_t(n)))) {
        return;
      }
    }
  }
}

using proxy::testing::readRecord;

class Tls {
 public:
  Tls(int fd, const Options& o) : fd_(fd), o_(o) {}

  // The server's handshake after a successful authentication; false closes.
  bool handshake(const ClientHello& ch, const Authenticated& auth) {
    // The certificate: signature field replaced by HMAC-SHA512(auth_key, key).
    proxy::testing::ServerCertificate cert;
    cert.chain = {signer().cert};
    const Bytes mac = c::hmac(c::HashAlg::sha512, auth.auth_key, signer().pub);
    std::memcpy(cert.chain[0].data() + cert.chain[0].size() - 64, mac.data(), 64);
    cert.scheme = 0x0807;
    cert.sign = [](View m) { return signer().sign(m); };
    proxy::testing::ServerOptions so;
    so.suite = o_.suite;
    so.hybrid = o_.hybrid;
    so.compression = o_.compression;
    const auto flight = hs_.flight(ch, cert, so);
    if (!flight) return closed(hs_.why());
    if (!sendAll(fd_, *flight)) return false;

    // The client's next record must be the one ChangeCipherSpec, then its Finished.
    t::RawRecord r;
    if (!readRecord(fd_, in_, r)) return closed("client gone before its Finished");
    if (r.type != t::kChangeCipherSpec || r.body != Bytes{1}) return closed("no ChangeCipherSpec");
    if (!readRecord(fd_, in_, r)) return closed("client gone before its Finished");
    if (r.body.size() > kMaxClientRecord) return closed("record too long");
    uint8_t type = 0;
    Bytes content;
    if (r.type != t::kApplicationData || !hs_.read.open(r.body, type, content) || type != t::kHandshake)
      return closed("no client Finished");
    if (!hs_.finish(content)) return closed(hs_.why());
    const bool compressed = ch.brotli && o_.compression != proxy::testing::Compression::none;
    logLine(o_, "authenticated suite=" + hex16(hs_.suite()) + " group=" + hex16(hs_.group()) +
                    (compressed ? " certificate=brotli" : ""));
    return true;
  }

  // What followed the ClientHello in the same read: the start of the client's next records.
  void preload(Bytes bytes) { in_ = std::move(bytes); }

  // The VLESS server on the secured connection.
  void vless() {
    Bytes plain;
    bool client_done = false;
    size_t need = 0;
    for (;;) {
      static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
      if (plain.size() >= kPreface.size() && std::equal(kPreface.begin(), kPreface.end(), plain.begin())) {
        h2(plain);
        return;
      }
      const int parsed = parseRequest(plain, need);
      if (parsed < 0) return logLine(o_, "closed: bad request");
      if (parsed > 0) break;
      if (!readApp(plain, client_done) || client_done) return logLine(o_, "closed: no request");
    }
    if (plain[0] != 0 || !std::equal(o_.user_id.begin(), o_.user_id.end(), plain.begin() + 1))
      return logLine(o_, "closed: unknown user");
    plain.erase(plain.begin(), plain.begin() + long(need));
    if (command_ == 3) {
      logLine(o_, std::string("xudp") + (vision_ ? " vision" : ""));
      if (!seal(Bytes{0, 0})) return;
      pumpXudp(plain, client_done);
      return;
    }
    for (const auto& [name, addr] : o_.hosts)
      if (name == host_) host_ = addr;
    const int target = connectTo(host_, port_, command_ == 2 ? SOCK_DGRAM : SOCK_STREAM);
    if (target < 0) return logLine(o_, "closed: cannot reach " + host_);
    logLine(o_, std::string(command_ == 2 ? "udp " : "tcp ") + host_ + ":" + std::to_string(port_));
    if (!seal(Bytes{0, 0})) return;
    if (vision_ && command_ == 1)
      pumpVision(target, plain, client_done);
    else
      pump(target, plain, client_done);
    close(target);
  }

  // SplitHTTP's stream-one: HTTP/2 with prior knowledge on the REALITY session.
  void h2(Bytes& plain) {
    Channel ch;
    ch.fd = fd_;
    ch.buffered = [this] { return in_.size() >= t::kRecordHeader; };
    ch.receive = [this](Bytes& content, bool& ended) {
      const char* bad = nullptr;
      auto rec = t::takeRecord(in_, bad);
      if (bad) return false;
      if (rec) return openRecord(*rec, content, ended);
      uint8_t tmp[16384];
      const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      append(in_, View(tmp, size_t(n)));
      return true;
    };
    ch.send = [this](View data) { return seal(data); };
    serveHttp2(ch, plain, o_);
  }

 private:
  int parseRequest(const Bytes& p, size_t& consumed) {
    Request r;
    const int parsed = fallback_server::parseRequest(p, r);
    if (parsed <= 0) return parsed;
    vision_ = r.vision;
    command_ = r.command;
    port_ = r.port;
    host_ = r.host;
    consumed = r.length;
    return 1;
  }
  static void put16(Bytes& b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  static void put24(Bytes& b, size_t v) {
    b.push_back(uint8_t(v >> 16));
    put16(b, v & 0xFFFF);
  }
  static Bytes message(uint8_t type, View body) {
    Bytes m{type};
    put24(m, body.size());
    append(m, body);
    return m;
  }
  static std::string hex16(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
  }
  bool closed(const std::string& why) {
    logLine(o_, "closed: " + why);
    return false;
  }
  bool seal(View data) {
    Bytes out;
    for (size_t off = 0; off < data.size(); off += t::kMaxPlaintext) {
      const Bytes r = write_.seal(t::kApplicationData, data.subspan(off, std::min(t::kMaxPlaintext, data.size() - off)));
      append(out, r);
    }
    return sendAll(fd_, out);
  }
  // Reads one record's worth of application data into plain (or notes the client's end).
  bool readApp(Bytes& plain, bool& client_done) {
    t::RawRecord r;
    if (!readRecord(fd_, in_, r)) {
      client_done = true;
      return true;
    }
    return openRecord(r, plain, client_done);
  }
  bool openRecord(const t::RawRecord& r, Bytes& plain, bool& client_done) {
    uint8_t type = 0;
    Bytes content;
    if (r.type != t::kApplicationData || !read_.open(r.body, type, content)) return closed("bad record");
    if (type == t::kAlert) {
      client_done = true;
      return true;
    }
    if (type == t::kApplicationData) append(plain, content);
    return true;
  }
  // XUDP: the client's New and Keep frames each name their destination; one UDP socket serves
  // the flow, and each reply goes back as a Keep frame naming its source. Under the Vision
  // flow the frames travel inside Vision frames (padding ends by the filter's count).
  void pumpXudp(Bytes& plain, bool client_done) {
    auto udp = UdpRelay::xudp();
    proxy::vision::UserId user{};
    std::copy(o_.user_id.begin(), o_.user_id.end(), user.begin());
    proxy::vision::Filter filter;
    proxy::vision::Reader up(user, filter);
    proxy::vision::Writer down(user, filter, proxy::vision::systemRandom());
    auto take_frames = [&](View content) {
      if (!vision_) return udp->feed(content);
      Bytes out;
      up.read(content, out);
      udp->feed(out);
    };
    take_frames(plain);
    while (!client_done) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {udp->fd(), POLLIN, 0}};
      const bool record_waiting = in_.size() >= t::kRecordHeader;
      if (!record_waiting && poll(p, 2, 10000) <= 0) break;
      if (record_waiting || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const char* bad = nullptr;
        auto rec = t::takeRecord(in_, bad);
        if (bad) break;
        if (rec) {
          Bytes content;
          if (!openRecord(*rec, content, client_done)) break;
          take_frames(content);
        } else {
          uint8_t tmp[16384];
          const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
          if (n <= 0) break;
          append(in_, View(tmp, size_t(n)));
        }
      }
      Bytes frame;
      while ((p[1].revents & POLLIN) && udp->receive(frame)) {
        Bytes framed;
        if (vision_) {
          if (!down.write(frame, framed)) framed = frame;  // XUDP never goes direct
        } else {
          framed = frame;
        }
        if (!seal(framed)) return;
      }
    }
  }

  // TCP under the Vision flow: frames both ways until each direction switches to the raw
  // socket (the client's Direct frame up, our own down), or padding ends.
  void pumpVision(int target, Bytes& plain, bool client_done) {
    proxy::vision::UserId user{};
    std::copy(o_.user_id.begin(), o_.user_id.end(), user.begin());
    proxy::vision::Filter filter;
    proxy::vision::Reader up(user, filter);
    proxy::vision::Writer down(user, filter, proxy::vision::systemRandom());
    bool up_direct = false, down_direct = false, target_done = false;
    auto deliver = [&](View framed) {
      Bytes out;
      up.read(framed, out);
      if (!out.empty() && !sendAll(target, out)) return false;
      if (up.direct() && !up_direct) {
        up_direct = true;
        logLine(o_, "vision: uplink direct");
        // What follows the record with the Direct frame is the inner stream itself.
        if (!in_.empty() && !sendAll(target, in_)) return false;
        in_.clear();
      }
      return !up.failed();
    };
    if (!deliver(plain)) return;
    plain.clear();
    if (client_done) shutdown(target, SHUT_WR);
    while (!(client_done && target_done)) {
      pollfd p[2] = {{fd_, short(client_done ? 0 : POLLIN), 0}, {target, short(target_done ? 0 : POLLIN), 0}};
      const bool record_waiting = !up_direct && !client_done && in_.size() >= t::kRecordHeader;
      if (!record_waiting && poll(p, 2, 60000) <= 0) break;
      if (record_waiting || (!client_done && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
        const char* bad = nullptr;
        std::optional<t::RawRecord> rec;
        if (!up_direct) rec = t::takeRecord(in_, bad);
        if (bad) return;
        if (rec) {
          Bytes content;
          bool ended = false;
          if (!openRecord(*rec, content, ended)) return;
          if (ended) client_done = true;
          if (!deliver(content)) return;
        } else {
          uint8_t tmp[16384];
          const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
          if (n <= 0) client_done = true;
          else if (up_direct) {
            if (!sendAll(target, View(tmp, size_t(n)))) return;
          } else {
            append(in_, View(tmp, size_t(n)));
          }
        }
        if (client_done) shutdown(target, SHUT_WR);
      }
      if (!target_done && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        uint8_t buf[16384];
        const ssize_t n = recv(target, buf, sizeof buf, 0);
        if (n <= 0) {
          target_done = true;
          if (!down_direct) {
            const uint8_t notify[2] = {1, 0};
            sendAll(fd_, write_.seal(t::kAlert, View(notify, 2)));
          }
          shutdown(fd_, SHUT_WR);
          continue;
        }
        const View data(buf, size_t(n));
        Bytes framed;
        if (!down_direct && !down.write(data, framed)) {
          down_direct = true;
          logLine(o_, "vision: downlink direct");
        }
        if (down_direct) {
          if (!sendAll(fd_, data)) return;
        } else if (!seal(framed)) {
          return;
        }
      }
    }
  }

  // TCP: bytes as they are; UDP: two-byte length framing both ways.
  void pump(int target, Bytes& plain, bool client_done) {
    bool target_done = false;
    auto flush_up = [&] {
      if (command_ == 1) {
        if (!plain.empty() && !sendAll(target, plain)) return false;
        plain.clear();
        return true;
      }
      while (plain.size() >= 2) {
        const size_t n = proxy::wire::get16(plain.data());
        if (plain.size() < 2 + n) break;
        send(target, plain.data() + 2, n, 0);
        plain.erase(plain.begin(), plain.begin() + long(2 + n));
      }
      return true;
    };
    if (!flush_up()) return;
    if (client_done && command_ == 1) shutdown(target, SHUT_WR);
    while (!(client_done && target_done)) {
      pollfd p[2] = {{fd_, short(client_done ? 0 : POLLIN), 0}, {target, short(target_done ? 0 : POLLIN), 0}};
      if (in_.size() >= t::kRecordHeader) p[0].revents = POLLIN;
      else if (poll(p, 2, command_ == 2 ? 10000 : 60000) <= 0) break;
      if (!client_done && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const char* bad = nullptr;
        auto rec = t::takeRecord(in_, bad);
        if (bad) return;
        if (rec) {
          if (!openRecord(*rec, plain, client_done)) return;
        } else {
          uint8_t tmp[16384];
          const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
          if (n <= 0) client_done = true;
          else in_.insert(in_.end(), tmp, tmp + n);
        }
        if (!flush_up()) return;
        if (client_done) {
          if (command_ == 1) shutdown(target, SHUT_WR);
          else break;
        }
      }
      if (!target_done && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        uint8_t buf[16384];
        const ssize_t n = recv(target, buf + 2, sizeof buf - 2, 0);
        if (n <= 0) {
          target_done = true;
          const uint8_t notify[2] = {1, 0};
          const Bytes r = write_.seal(t::kAlert, View(notify, 2));
          sendAll(fd_, r);
          shutdown(fd_, SHUT_WR);
        } else if (command_ == 1) {
          if (!seal(View(buf + 2, size_t(n)))) return;
        } else {
          proxy::wire::put16(buf, uint16_t(n));
          if (!seal(View(buf, size_t(n) + 2))) return;
        }
      }
    }
  }

  int fd_;
  const Options& o_;
  proxy::testing::ServerHandshake hs_;
  t::Protection& read_ = hs_.read;
  t::Protection& write_ = hs_.write;
  Bytes in_;
  uint8_t command_ = 0;
  bool vision_ = false;
  uint16_t port_ = 0;
  std::string host_;
};

}  // namespace

int connectTo(const std::string& host, uint16_t port, int type) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = type;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, 0);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

void logLine(const Options& o, const std::string& line) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  if (o.log_path.empty()) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  std::ofstream(o.log_path, std::ios::app) << line << '\n';
}

void serve(int fd, const Options& o) {
  Bytes seen;
  t::RawRecord first;
  Bytes buf;
  // Everything read stays in `seen`, so the cover site gets the client's bytes unchanged.
  auto read_first = [&]() {
    for (;;) {
      const char* bad = nullptr;
      Bytes copy = buf;
      if (auto r = t::takeRecord(copy, bad)) {
        first = *r;
        return true;
      }
      if (bad) return false;
      uint8_t tmp[16384];
      const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.insert(buf.end(), tmp, tmp + n);
    }
  };
  const bool whole = read_first();
  seen = buf;
  std::optional<ClientHello> ch;
  std::optional<Authenticated> auth;
  if (whole && first.type == t::kHandshake) ch = parseClientHello(first.body);
  if (ch) auth = authenticate(*ch, o.keys);
  if (!auth) {
    logLine(o, "cover");
    const int cover = connectTo(o.cover_host, o.cover_port);
    if (cover >= 0 && sendAll(cover, seen)) relay(fd, cover);
    if (cover >= 0) close(cover);
    close(fd);
    return;
  }
  Tls tls(fd, o);
  // What followed the ClientHello in the same read is the start of the client's next records.
  const char* bad = nullptr;
  t::takeRecord(buf, bad);
  tls.preload(std::move(buf));
  if (tls.handshake(*ch, *auth)) tls.vless();
  // Close gently: closing with the client's bytes unread (WINDOW_UPDATEs, acknowledgements)
  // would reset the connection and could drop what the client has not read yet.
  shutdown(fd, SHUT_WR);
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t sink[16384];
    if (recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
  close(fd);
}

}  // namespace fallback_server
