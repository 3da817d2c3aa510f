// The service's own stub resolver: A and AAAA queries over UDP to the system's name servers,
// each socket carrying the tunnel's mark, with a deadline and a cancel check, so neither a name
// server that never answers nor a closed firewall can hold a caller longer than it allows.
#include "platform/dns_lookup.h"
#include "platform/dns_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <sstream>

namespace platform {
namespace {

using Steady = std::chrono::steady_clock;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr int kMaxServers = 3;  // as many as the C library reads
// How long one server gets before the next is asked too (late answers still count), and how
// many rounds over the servers, unless the resolver file's options say otherwise, as the C
// library reads them.
constexpr int kTryTimeDefault = 5;
constexpr int kAttemptsDefault = 2;
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
constexpr const char* kStubList = "/run/systemd/resolve/resolv.conf";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<IpAddress> serversOf(const std::string& text) {
  std::vector<IpAddress> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line) && int(out.size()) < kMaxServers) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    // A scope suffix (fe80::1%eth0) is not ours to follow: such a server is skipped.
    auto addr = parseAddress(value);
    if (addr.ok()) out.push_back(addr.value.unmapped());
  }
  return out;
}

struct Tries {
  std::chrono::milliseconds each{kTryTimeDefault * 1000};
  int attempts = kAttemptsDefault;
};

Tries triesOf(const std::string& text) {
  Tries t;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, option;
    if (!(words >> key) || key != "options") continue;
    while (words >> option) {
      int v = 0;
      if (option.rfind("timeout:", 0) == 0 && (v = std::atoi(option.c_str() + 8)) > 0)
        t.each = std::chrono::milliseconds(std::min(v, 30) * 1000);
      if (option.rfind("attempts:", 0) == 0 && (v = std::atoi(option.c_str() + 9)) > 0) t.attempts = std::min(v, 5);
    }
  }
  return t;
}

bool isStub(const IpAddress& a) { return a.v4() && a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 53; }

// Labels of at most 63 bytes, 253 in all, nothing a query could be confused by.
std::optional<std::string> encodeName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    out.push_back(char(len));
    for (size_t i = start; i < dot; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (c <= ' ' || c == 0x7f) return std::nullopt;
      out.push_back(char(c));
    }
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

uint16_t randomId() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != sizeof id) id = uint16_t(Steady::now().time_since_epoch().count());
  return id;
}

std::string query(uint16_t id, const std::string& qname, uint16_t type) {
  std::string q;
  q += char(id >> 8);
  q += char(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, one question
  q += qname;
  q += char(type >> 8);
  q += char(type & 0xff);
  q += std::string("\x00\x01", 2);  // class IN
  return q;
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Past a name at off (labels or a compression pointer); nullopt when it runs off the message.
std::optional<size_t> skipName(const uint8_t* m, size_t n, size_t off) {
  for (int labels = 0; labels < 128; ++labels) {
    if (off >= n) return std::nullopt;
    const uint8_t len = m[off];
    if (len == 0) return off + 1;
    if ((len & 0xc0) == 0xc0) return off + 2 <= n ? std::optional<size_t>(off + 2) : std::nullopt;
    if (len & 0xc0) return std::nullopt;
    off += 1 + len;
  }
  return std::nullopt;
}

struct Answer {
  int rcode = -1;  // -1: no answer yet
  std::vector<IpAddress> addrs;
};

// An answer to exactly the query sent (its id, its question); anything else is dropped.
std::optional<Answer> parseAnswer(const uint8_t* m, size_t n, uint16_t id, const std::string& qname, uint16_t type) {
  if (n < 12 || be16(m) != id || !(m[2] & 0x80) || ((m[2] >> 3) & 0x0f) != 0) return std::nullopt;
  if (be16(m + 4) != 1) return std::nullopt;
  const size_t qEnd = 12 + qname.size() + 4;
  if (n < qEnd) return std::nullopt;
  if (lower(std::string(reinterpret_cast<const char*>(m + 12), qname.size())) != lower(qname)) return std::nullopt;
  if (be16(m + 12 + qname.size()) != type) return std::nullopt;
  Answer a;
  a.rcode = m[3] & 0x0f;
  const bool truncated = m[2] & 0x02;
  size_t off = qEnd;
  for (int i = 0, count = be16(m + 6); i < count; ++i) {
    auto at = skipName(m, n, off);
    if (!at || *at + 10 > n) break;
    const uint16_t rtype = be16(m + *at), rclass = be16(m + *at + 2), len = be16(m + *at + 8);
    off = *at + 10;
    if (off + len > n) break;
    // Records of other types (the CNAME chain before the address) are passed over.
    if (rclass == 1 && rtype == type && ((type == kTypeA && len == 4) || (type == kTypeAAAA && len == 16))) {
      IpAddress addr;
      addr.family = type == kTypeA ? 4 : 6;
      std::memcpy(addr.bytes.data(), m + off, len);
      a.addrs.push_back(addr.unmapped());
    }
    off += len;
  }
  // A cut answer without an address is no answer from this server.
  if (truncated && a.addrs.empty() && a.rcode == 0) a.rcode = 2;
  return a;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_storage socketAddress(const IpAddress& a, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (a.v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, a.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, a.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// A connected UDP socket to the server, with the mark; only the server's datagrams reach it.
std::optional<Socket> openTo(const IpAddress& server, uint32_t mark) {
  Socket s(::socket(server.v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return std::nullopt;
  if (mark && ::setsockopt(s.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return std::nullopt;
  socklen_t len;
  sockaddr_storage ss = socketAddress(server, 53, len);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  return s;
}

// An IPv6 address the machine has a route to, from an address other than link-local.
bool routable6(const IpAddress& a) {
  Socket s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  socklen_t len;
  sockaddr_storage ss = socketAddress(a, 53, len);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  sockaddr_in6 src{};
  socklen_t srcLen = sizeof src;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&src), &srcLen) != 0) return false;
  return !(src.sin6_addr.s6_addr[0] == 0xfe && (src.sin6_addr.s6_addr[1] & 0xc0) == 0x80);
}

std::vector<IpAddress> preferred(std::vector<IpAddress> addrs) {
  auto rank = [](const IpAddress& a) { return a.v4() ? 1 : routable6(a) ? 0 : 2; };
  std::vector<std::pair<int, IpAddress>> ranked;
  for (const auto& a : addrs)
    if (std::none_of(ranked.begin(), ranked.end(), [&](const auto& r) { return r.second == a; }))
      ranked.push_back({rank(a), a});
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<IpAddress> out;
  for (auto& r : ranked) out.push_back(r.second);
  return out;
}

std::vector<IpAddress> fromHosts(const std::string& text, const std::string& host) {
  std::vector<IpAddress> out;
  std::istringstream in(text);
  std::string line;
  const std::string want = lower(host.back() == '.' ? host.substr(0, host.size() - 1) : host);
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string addrText, name;
    if (!(words >> addrText)) continue;
    auto addr = parseAddress(addrText);
    if (!addr.ok()) continue;
    while (words >> name)
      if (lower(name) == want) out.push_back(addr.value.unmapped());
  }
  return out;
}

struct Pending {
  uint16_t type;
  uint16_t id;
  Answer answer;
};

}  // namespace

std::vector<IpAddress> nameServers(const std::string& resolvConf, const std::string& stubUpstream) {
  std::vector<IpAddress> servers = serversOf(resolvConf);
  // The resolved stub forwards our query without our mark; its own upstream servers are asked
  // instead, as the stub itself would.
  if (!servers.empty() && std::all_of(servers.begin(), servers.end(), isStub)) {
    auto upstream = serversOf(stubUpstream);
    if (!upstream.empty()) return upstream;
  }
  return servers;
}

quarlo::Result<std::vector<IpAddress>> lookupHost(const std::string& host, const LookupOptions& options) {
  const std::string what = "lookup " + host + ": ";
  if (auto literal = parseAddress(host); literal.ok()) return std::vector<IpAddress>{literal.value.unmapped()};
  const auto qname = encodeName(host);
  if (!qname) return quarlo::Error(what + "недопустимое имя");
  if (auto listed = fromHosts(readAll(options.hostsFile), host); !listed.empty()) return preferred(listed);

  const std::string resolv = options.resolvConf.empty() ? systemResolverText() : readAll(options.resolvConf);
  std::vector<IpAddress> servers = nameServers(resolv, readAll(kStubList));
  if (servers.empty()) servers.push_back(parseAddress("127.0.0.1").value);
  const Tries tries = triesOf(resolv);
  const size_t lastTry = size_t(tries.attempts) * servers.size();

  struct Server {
    Socket sock{-1};
    std::vector<Pending> queries;
  };
  std::vector<Server> asked(servers.size());
  std::vector<bool> opened(servers.size(), false);
  // Addresses of one family whose other query is still out: taken once that server's time is up.
  std::vector<IpAddress> partial;

  size_t next = 0;
  Steady::time_point nextServerAt = Steady::now();
  for (;;) {
    if (options.cancelled && options.cancelled()) return quarlo::Error(what + "отменено");
    const Steady::time_point now = Steady::now();
    if (now >= options.deadline) break;
    if (now >= nextServerAt) {
      if (!partial.empty()) return preferred(partial);
      if (next == lastTry) break;
      // The next server in turn, round after round; earlier ones may still answer.
      const size_t i = next++ % servers.size();
      Server& s = asked[i];
      if (!opened[i]) {
        opened[i] = true;
        if (auto sock = openTo(servers[i], options.mark)) s.sock = std::move(*sock);
      }
      if (s.sock.fd() >= 0) {
        s.queries.clear();
        for (uint16_t type : {kTypeA, kTypeAAAA}) {
          Pending p{type, randomId(), {}};
          const std::string q = query(p.id, *qname, type);
          if (::send(s.sock.fd(), q.data(), q.size(), MSG_NOSIGNAL) == ssize_t(q.size())) s.queries.push_back(p);
        }
      }
      nextServerAt = now + tries.each;
    }

    std::vector<pollfd> fds;
    for (auto& s : asked)
      if (s.sock.fd() >= 0 && !s.queries.empty()) fds.push_back({s.sock.fd(), POLLIN, 0});
    const auto until = std::min({options.deadline, nextServerAt, now + kCancelPoll});
    const int wait = std::max(0, int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    if (::poll(fds.empty() ? nullptr : fds.data(), fds.size(), wait) <= 0) continue;

    for (auto& s : asked) {
      if (s.sock.fd() < 0 || s.queries.empty()) continue;
      uint8_t buf[1500];
      ssize_t n;
      while ((n = ::recv(s.sock.fd(), buf, sizeof buf, 0)) > 0) {
        for (auto& p : s.queries)
          if (p.answer.rcode < 0)
            if (auto a = parseAnswer(buf, size_t(n), p.id, *qname, p.type)) p.answer = std::move(*a);
      }
      // Told by the network that nobody serves there: the next server is asked at once.
      if (n < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)) {
        s.queries.clear();
        nextServerAt = Steady::now();
        continue;
      }
      bool all = true, nameError = false, failed = false;
      std::vector<IpAddress> addrs;
      for (const auto& p : s.queries) {
        all = all && p.answer.rcode >= 0;
        nameError = nameError || p.answer.rcode == 3;
        failed = failed || p.answer.rcode > 0;
        addrs.insert(addrs.end(), p.answer.addrs.begin(), p.answer.addrs.end());
      }
      if (!all) {
        if (!addrs.empty()) partial = addrs;
        continue;
      }
      if (!addrs.empty()) return preferred(addrs);
      if (nameError) return quarlo::Error(what + "no such host");
      if (!failed) return quarlo::Error(what + "no address");
      // This server could not answer: the next one is asked at once.
      s.queries.clear();
      nextServerAt = Steady::now();
    }
  }
  if (!partial.empty()) return preferred(partial);
  return quarlo::Error(what + "сервер имён не ответил вовремя");
}

}  // namespace platform
