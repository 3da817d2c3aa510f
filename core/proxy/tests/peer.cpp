// quarlo-proxy-peer: both ends of the traffic the proxy tests and benchmarks push through the
// core, with every byte checked. The stream of a transfer is a seeded pseudo-random sequence
// both ends compute, so nothing is stored and any corruption, loss or reordering shows.
//
//   serve PORT                      TCP server for the modes below (runs until killed)
//   udpserve PORT                   UDP echo server
//   fetch HOST PORT BYTES           server sends BYTES; checked; prints "ok BYTES SECONDS"
//   push HOST PORT BYTES            client sends BYTES; the server checks and answers
//   echo HOST PORT COUNT PARALLEL SIZE   COUNT connections, PARALLEL at a time, each sends
//                                   SIZE bytes, half-closes and reads them back
//   hold HOST PORT COUNT SECONDS    COUNT echo connections kept open for SECONDS
//   udpecho HOST PORT COUNT         COUNT datagrams, each answered
//
// A request is one mode byte ('S' send, 'R' receive, 'E' echo), then length and seed as
// big-endian 64-bit numbers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Stream {
  uint64_t state;
  // splitmix64: fast, and a wrong byte anywhere changes what follows nothing.
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void fill(uint8_t* p, size_t n) {
    // Whole words of the sequence; a transfer's length is a multiple of 8 below its tail.
    while (n >= 8) {
      uint64_t v = next();
      std::memcpy(p, &v, 8);
      p += 8;
      n -= 8;
    }
    if (n) {
      uint64_t v = next();
      std::memcpy(p, &v, n);
    }
  }
};

void die(const std::string& what) {
  std::fprintf(stderr, "peer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool recvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

sockaddr_storage resolve(const char* host, const char* port, int type, socklen_t& len) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = type;
  if (getaddrinfo(host, port, &hints, &res) != 0 || !res) die(std::string("resolve ") + host);
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return ss;
}

int dial(const char* host, const char* port) {
  socklen_t len;
  sockaddr_storage ss = resolve(host, port, SOCK_STREAM, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool request(int fd, char mode, uint64_t length, uint64_t seed) {
  uint8_t req[17];
  req[0] = uint8_t(mode);
  put64(req + 1, length);
  put64(req + 9, seed);
  return sendAll(fd, req, sizeof req);
}

// Reads length bytes of the seeded stream and compares; -1 when all matched, else the
// offset of the first difference (or of the early end).
int64_t verify(int fd, uint64_t length, uint64_t seed, bool expectEnd) {
  Stream s{seed};
  std::vector<uint8_t> got(1 << 16), want(1 << 16);
  uint64_t at = 0;
  size_t wantFill = 0, wantUsed = 0;
  while (at < length) {
    ssize_t r = ::recv(fd, got.data(), std::min<uint64_t>(got.size(), length - at), 0);
    if (r <= 0) return int64_t(at);
    for (ssize_t i = 0; i < r; ++i) {
      if (wantUsed == wantFill) {
        wantFill = std::min<uint64_t>(want.size(), length - at - uint64_t(i));
        wantFill = (wantFill + 7) / 8 * 8;
        s.fill(want.data(), wantFill);
        wantUsed = 0;
      }
      if (got[size_t(i)] != want[wantUsed++]) return int64_t(at + uint64_t(i));
    }
    at += uint64_t(r);
  }
  if (expectEnd) {
    uint8_t extra;
    if (::recv(fd, &extra, 1, 0) != 0) return int64_t(length);
  }
  return -1;
}

bool sendStream(int fd, uint64_t length, uint64_t seed) {
  Stream s{seed};
  std::vector<uint8_t> buf(1 << 16);
  while (length > 0) {
    size_t n = std::min<uint64_t>(buf.size(), length);
    s.fill(buf.data(), (n + 7) / 8 * 8 > buf.size() ? buf.size() : (n + 7) / 8 * 8);
    if (!sendAll(fd, buf.data(), n)) return false;
    length -= n;
  }
  return true;
}

void serveOne(int fd) {
  uint8_t req[17];
  if (recvAll(fd, req, sizeof req)) {
    uint64_t length = get64(req + 1), seed = get64(req + 9);
    if (req[0] == 'S') {
      if (sendStream(fd, length, seed)) ::shutdown(fd, SHUT_WR);
      uint8_t b;
      while (::recv(fd, &b, 1, 0) > 0) {
      }
    } else if (req[0] == 'R') {
      int64_t bad = verify(fd, length, seed, false);
      std::string answer = bad < 0 ? "ok\n" : "bad at " + std::to_string(bad) + "\n";
      sendAll(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    } else if (req[0] == 'E') {
      uint8_t buf[16384];
      for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0 || !sendAll(fd, buf, size_t(r))) break;
      }
      ::shutdown(fd, SHUT_WR);
    }
  }
  ::close(fd);
}

int listenOn(const char* port, int type) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int zero = 0, one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(std::atoi(port)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die("bind");
  if (type == SOCK_STREAM && ::listen(fd, 1024) < 0) die("listen");
  return fd;
}

int serve(const char* port) {
  int l = listenOn(port, SOCK_STREAM);
  for (;;) {
    int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serveOne, fd).detach();
  }
}

int udpServe(const char* port) {
  int fd = listenOn(port, SOCK_DGRAM);
  uint8_t buf[65536];
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int fetch(const char* host, const char* port, uint64_t bytes) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = dial(host, port);
  if (fd < 0) die("connect");
  if (!request(fd, 'S', bytes, 42)) die("request");
  int64_t bad = verify(fd, bytes, 42, true);
  ::close(fd);
  if (bad >= 0) {
    std::printf("bad at %lld\n", static_cast<long long>(bad));
    return 1;
  }
  std::printf("ok %llu %.3f\n", static_cast<unsigned long long>(bytes), secondsSince(t0));
  return 0;
}

int push(const char* host, const char* port, uint64_t bytes) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = dial(host, port);
  if (fd < 0) die("connect");
  if (!request(fd, 'R', bytes, 7) || !sendStream(fd, bytes, 7)) die("send");
  char answer[64] = {};
  ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
  ::close(fd);
  if (n < 3 || std::strncmp(answer, "ok\n", 3) != 0) {
    std::printf("server: %s\n", n > 0 ? answer : "no answer");
    return 1;
  }
  std::printf("ok %llu %.3f\n", static_cast<unsigned long long>(bytes), secondsSince(t0));
  return 0;
}

bool echoOnce(const char* host, const char* port, size_t size, uint64_t seed) {
  int fd = dial(host, port);
  if (fd < 0) return false;
  // The echo comes back whole before the end of the stream does: a VLESS server ends a
  // connection only some time after both directions are done, so waiting for it would only
  // measure that.
  bool ok = request(fd, 'E', size, seed) && sendStream(fd, size, seed) && ::shutdown(fd, SHUT_WR) == 0 &&
            verify(fd, size, seed, false) < 0;
  ::close(fd);
  return ok;
}

int echo(const char* host, const char* port, int count, int parallel, size_t size) {
  std::atomic<int> next{0}, good{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;)
        if (echoOnce(host, port, size, uint64_t(i) + 1)) good++;
    });
  }
  for (auto& t : workers) t.join();
  std::printf("%d of %d\n", good.load(), count);
  return good == count ? 0 : 1;
}

int hold(const char* host, const char* port, int count, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = dial(host, port);
    if (fd < 0 || !request(fd, 'E', 0, 0)) die("connect " + std::to_string(i));
    fds.push_back(fd);
  }
  // Every connection carries something, so each is open end to end.
  for (int fd : fds) {
    uint8_t b = 'x';
    if (!sendAll(fd, &b, 1) || !recvAll(fd, &b, 1)) die("echo");
  }
  std::printf("open %d\n", count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (int fd : fds) ::close(fd);
  return 0;
}

int udpEcho(const char* host, const char* port, int count) {
  socklen_t len;
  sockaddr_storage ss = resolve(host, port, SOCK_DGRAM, len);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) die("udp");
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    std::string msg = "datagram " + std::to_string(i);
    // The first datagram also opens the flow through the server: give it a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ::send(fd, msg.data(), msg.size(), 0);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == ssize_t(msg.size()) && std::memcmp(buf, msg.data(), msg.size()) == 0) {
        answered++;
        break;
      }
    }
  }
  std::printf("%d of %d\n", answered, count);
  return answered == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return i < argc ? argv[i] : ""; };
  auto num = [&](int i) { return std::strtoull(arg(i), nullptr, 10); };
  if (cmd == "serve" && argc == 3) return serve(argv[2]);
  if (cmd == "udpserve" && argc == 3) return udpServe(argv[2]);
  if (cmd == "fetch" && argc == 5) return fetch(argv[2], argv[3], num(4));
  if (cmd == "push" && argc == 5) return push(argv[2], argv[3], num(4));
  if (cmd == "echo" && argc == 7) return echo(argv[2], argv[3], int(num(4)), int(num(5)), size_t(num(6)));
  if (cmd == "hold" && argc == 6) return hold(argv[2], argv[3], int(num(4)), int(num(5)));
  if (cmd == "udpecho" && argc == 5) return udpEcho(argv[2], argv[3], int(num(4)));
  std::fprintf(stderr, "usage: see the head of peer.cpp\n");
  return 2;
}
