/*
 * Gives tests two network hosts on one machine by driving the ip and wg command-line tools, so it
 * needs both and the right to create namespaces. Building a NetnsPair reports no failure, so ok()
 * has to be asked before the pair is used. Sockets and devices are then created through
 * inNamespace, and commands run with the prefixes from inA and inB. A socket stays in the
 * namespace it was created in, which lets tcpTransfer open its sender there and use it from
 * outside. Sender and receiver are separate processes that share two pipes and a byte sequence
 * each generates for itself.
 */
#pragma once
// Test helpers: a clock moved by hand, shell commands, keys in both encodings, and a pair of
// network namespaces joined by a veth link that removes itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wg/device.h"

namespace wgtest {

// Real time plus an offset the test pushes forward.
class OffsetClock : public wg::Clock {
 public:
  int64_t monotonicNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() + offset;
  }
  int64_t wallNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() + offset;
  }
  // Moves both clocks by the same amount, so timers and timestamps age together. The offset is
  // atomic, so one thread can push it while others read the time.
  void advance(int64_t ns) { offset += ns; }
  std::atomic<int64_t> offset{0};
};

// Returns the command's output. The added redirection belongs to the last command in CMD, so with
// "a && b" only b's error output is captured. STATUS gets the exit code, or -1 when the shell
// ended by a signal; if the shell cannot be started it is left untouched.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// BITS says how far the next whole byte sits above the bottom of VAL. It starts at -8, so two
// characters bring 12 bits and BITS to 4, and the byte is VAL >> 4; the next character yields VAL
// >> 2. The '=' padding is not in the alphabet and ends the loop, dropping the leftover bits.
inline std::string base64ToHex(const std::string& b64) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  int val = 0, bits = -8;
  for (char c : b64) {
    size_t i = abc.find(c);
    if (i == std::string::npos) break;
    val = (val << 6) | int(i);
    bits += 6;
    if (bits >= 0) {
      bytes.push_back(char((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) hex += d[c >> 4], hex += d[c & 15];
  return hex;
}

// The configuration text of a device takes keys in hex, hence the two conversions.
struct KeyPair {
  std::string priv, pub;  // base64, as the wg tool writes them
  std::string privHex() const { return base64ToHex(priv); }
  std::string pubHex() const { return base64ToHex(pub); }
};
inline KeyPair makeKeys() {
  KeyPair k;
  k.priv = trim(sh("wg genkey"));
  k.pub = trim(sh("echo " + k.priv + " | wg pubkey"));
  return k;
}

// Two namespaces A and B, veth 192.168.(tag).1 in A and .2 in B (and fd00:(tag)::1/2).
class NetnsPair {
 public:
  explicit NetnsPair(const std::string& tag, int subnet) {
    std::string pid = std::to_string(getpid());
    // The process ID keeps test runs at the same time apart. Linux allows 15 characters in an
    // interface name, so with a seven-digit ID the tag can have at most five.
    a = "qw" + tag + "a" + pid;
    b = "qw" + tag + "b" + pid;
    vethA = "qv" + tag + "a" + pid;
    vethB = "qv" + tag + "b" + pid;
    ipA = "192.168." + std::to_string(subnet) + ".1";
    ipB = "192.168." + std::to_string(subnet) + ".2";
    // Both ends of the link are created directly inside their namespaces and never appear in the
    // caller's.
    sh("ip netns add " + a + " && ip netns add " + b + " && ip link add " + vethA + " netns " + a +
       " type veth peer name " + vethB + " netns " + b);
    ip6A = "fd00:" + std::to_string(subnet) + "::1";
    ip6B = "fd00:" + std::to_string(subnet) + "::2";
    for (auto [ns, dev, ip, ip6] : {std::tuple{a, vethA, ipA, ip6A}, std::tuple{b, vethB, ipB, ip6B}}) {
      // nodad skips duplicate address detection, so the IPv6 address can be used at once.
      sh("ip -n " + ns + " addr add " + ip + "/24 dev " + dev + " && ip -n " + ns + " addr add " + ip6 +
         "/64 dev " + dev + " nodad && ip -n " + ns + " link set " + dev + " up && ip -n " + ns + " link set lo up");
    }
  }
  ~NetnsPair() {
    for (const auto& ns : {a, b}) {
      // Processes get 0.1 s to end before they are killed, because one left behind would keep the
      // namespace alive after its name is gone. Removing the namespace takes its veth end along,
      // and with it the peer.
      sh("ip netns pids " + ns + " | xargs -r kill 2>/dev/null; sleep 0.1; ip netns pids " + ns +
         " | xargs -r kill -9 2>/dev/null; ip netns del " + ns);
    }
  }
  // Only a prefix: redirections, "&" and anything after "&&" in CMD are handled by the calling
  // shell, outside the namespace.
  std::string inA(const std::string& cmd) const { return "ip netns exec " + a + " " + cmd; }
  std::string inB(const std::string& cmd) const { return "ip netns exec " + b + " " + cmd; }
  bool ok() const { return trim(sh("ip netns list | grep -c '^" + a + "\\|^" + b + "'")) == "2"; }

  std::string a, b, vethA, vethB, ipA, ipB, ip6A, ip6B;
};

// Runs FN with this thread in namespace NS; what it creates (sockets, TUN) stays there.
inline bool inNamespace(const std::string& ns, const std::function<void()>& fn) {
  // setns moves just the calling thread, so the way back is read from thread-self and not from the
  // process. The result tells that FN ran, not that it succeeded; callers check what it produced.
  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (ok) {
    fn();
    setns(self, CLONE_NEWNET);
  }
  if (self >= 0) close(self);
  if (target >= 0) close(target);
  return ok;
}

// Tries every 50 ms and once more after the last wait, so 10000 ms means 200 tries and a final
// one. Time spent inside COND is not counted.
inline bool eventually(const std::function<bool()>& cond, int ms = 10000) {
  for (int i = 0; i < ms / 50; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The value of KEY in a configuration-protocol text (first occurrence), or empty.
inline std::string field(const std::string& text, const std::string& key) {
  // The leading newline keeps a key from matching the tail of a longer one, such as "port" in
  // "listen_port". The first line has no newline before it and is tested separately.
  size_t p = text.find("\n" + key + "=");
  size_t start = p == std::string::npos ? (text.rfind(key + "=", 0) == 0 ? 0 : std::string::npos) : p + 1;
  if (start == std::string::npos) return {};
  start += key.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// One raw request on the configuration socket, as the tools frame it.
inline std::string askSocket(const std::string& path, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return "connect failed";
  }
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // A blank line ends the reply; a closed connection or an error ends the loop too, and what came
  // so far is returned.
  while (out.find("\n\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

// A transfer's bytes: a fixed xorshift stream both ends can produce.
struct Stream {
  // Must not be zero, since xorshift would then produce zeros forever. The state carries over
  // between calls, so filling 10 bytes and then 20 gives the same stream as 30 at once, and the
  // two ends may use different chunk sizes.
  uint64_t s = 0x9e3779b97f4a7c15ULL;
  void fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      p[i] = uint8_t(s);
    }
  }
};

struct Transfer {
  uint64_t received = 0;
  uint64_t corrupt = 0;  // reads whose bytes differed from the stream
  std::string error;
};

// Sends TOTAL bytes over TCP from namespace FROM to a receiver in namespace TO listening on
// ADDR:5201, which checks every byte as it comes (it runs in a child process in TO).
inline Transfer tcpTransfer(const std::string& from, const std::string& to, const std::string& addr, size_t total) {
  Transfer t;
  int ready[2], result[2];
  if (pipe(ready) != 0 || pipe(result) != 0) return t.error = "pipe", t;
  pid_t child = fork();
  if (child < 0) return t.error = "fork", t;
  // The child leaves through _exit on every path, so it never returns into the test runner or runs
  // its exit handlers. The parent does not look at the codes 3 and 4; it notices that no ready
  // byte came.
  if (child == 0) {
    int target = open(("/var/run/netns/" + to).c_str(), O_RDONLY);
    if (target < 0 || setns(target, CLONE_NEWNET) != 0) _exit(3);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5201);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    // The ready byte is sent only once the socket listens, so the parent cannot connect too early.
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0) _exit(4);
    (void)!write(ready[1], "r", 1);
    int c = accept(ls, nullptr, nullptr);
    Stream want;
    static uint8_t buf[65536], expect[65536];
    uint64_t report[2] = {0, 0};
    for (;;) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      // Generates exactly as many bytes as were read, which keeps the expected stream in step with
      // the received one.
      want.fill(expect, size_t(n));
      if (memcmp(buf, expect, size_t(n)) != 0) ++report[1];
      report[0] += uint64_t(n);
    }
    (void)!write(result[1], report, sizeof report);
    _exit(0);
  }
  // On failure the child is killed first, as it could be waiting in accept and waitpid would
  // block. On success it has sent its report and exits by itself.
  auto finish = [&](const std::string& why) {
    if (!why.empty()) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], result[0], result[1]}) close(fd);
    t.error = why;
    return t;
  };
  char r;
  pollfd rf{ready[0], POLLIN, 0};
  if (poll(&rf, 1, 10000) != 1 || read(ready[0], &r, 1) != 1) return finish("receiver did not start");
  int s = -1;
  // S stays -1 if the namespace cannot be entered, which the check before connect catches.
  inNamespace(from, [&] { s = socket(AF_INET, SOCK_STREAM, 0); });
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(5201);
  inet_pton(AF_INET, addr.c_str(), &dst.sin_addr);
  timeval stall{20, 0};  // a tunnel that stops carrying fails the transfer instead of hanging it
  if (s >= 0) setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    if (s >= 0) close(s);
    return finish(std::string("connect: ") + strerror(errno));
  }
  Stream gen;
  std::vector<uint8_t> chunk(65536);
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(chunk.size(), total - sent);
    gen.fill(chunk.data(), n);
    for (size_t off = 0; off < n;) {
      ssize_t w = write(s, chunk.data() + off, n - off);
      if (w <= 0) {
        close(s);
        return finish(std::string("write: ") + strerror(errno));
      }
      off += size_t(w);
    }
    sent += n;
  }
  // Closing just the sending side gives the receiver its end of stream, and that makes it write
  // the report.
  shutdown(s, SHUT_WR);
  uint64_t report[2] = {0, 0};
  pollfd pf{result[0], POLLIN, 0};
  // Waits up to 60 s, since data can still be on its way after the last write returned.
  bool got = poll(&pf, 1, 60000) == 1 && read(result[0], report, sizeof report) == ssize_t(sizeof report);
  close(s);
  t.received = report[0];
  t.corrupt = report[1];
  return finish(got ? "" : "no report from the receiver");
}

// Whether TOTAL bytes sent over TCP from FROM reach TO at ADDR, every one as it was sent.
inline ::testing::AssertionResult arrivesIntact(const std::string& from, const std::string& to, const std::string& addr,
                                                size_t total) {
  Transfer t = tcpTransfer(from, to, addr, total);
  // The receiver's counts decide. Missing bytes show in RECEIVED even when everything that did
  // arrive was right.
  if (t.received == total && t.corrupt == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << t.received << " of " << total << " bytes arrived, " << t.corrupt
                                       << " reads differed" << (t.error.empty() ? "" : ": " + t.error);
}

}  // namespace wgtest
