#pragma once
// Test helpers: a clock moved by hand, shell commands, keys in both encodings, and a pair of
// network namespaces joined by a veth link that removes itself.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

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
  void advance(int64_t ns) { offset += ns; }
  std::atomic<int64_t> offset{0};
};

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
    a = "qw" + tag + "a" + pid;
    b = "qw" + tag + "b" + pid;
    vethA = "qv" + tag + "a" + pid;
    vethB = "qv" + tag + "b" + pid;
    ipA = "192.168." + std::to_string(subnet) + ".1";
    ipB = "192.168." + std::to_string(subnet) + ".2";
    sh("ip netns add " + a + " && ip netns add " + b + " && ip link add " + vethA + " netns " + a +
       " type veth peer name " + vethB + " netns " + b);
    ip6A = "fd00:" + std::to_string(subnet) + "::1";
    ip6B = "fd00:" + std::to_string(subnet) + "::2";
    for (auto [ns, dev, ip, ip6] : {std::tuple{a, vethA, ipA, ip6A}, std::tuple{b, vethB, ipB, ip6B}}) {
      sh("ip -n " + ns + " addr add " + ip + "/24 dev " + dev + " && ip -n " + ns + " addr add " + ip6 +
         "/64 dev " + dev + " nodad && ip -n " + ns + " link set " + dev + " up && ip -n " + ns + " link set lo up");
    }
  }
  ~NetnsPair() {
    for (const auto& ns : {a, b}) {
      sh("ip netns pids " + ns + " | xargs -r kill 2>/dev/null; sleep 0.1; ip netns pids " + ns +
         " | xargs -r kill -9 2>/dev/null; ip netns del " + ns);
    }
  }
  std::string inA(const std::string& cmd) const { return "ip netns exec " + a + " " + cmd; }
  std::string inB(const std::string& cmd) const { return "ip netns exec " + b + " " + cmd; }
  bool ok() const { return trim(sh("ip netns list | grep -c '^" + a + "\\|^" + b + "'")) == "2"; }

  std::string a, b, vethA, vethB, ipA, ipB, ip6A, ip6B;
};

// Runs FN with this thread in namespace NS; what it creates (sockets, TUN) stays there.
inline bool inNamespace(const std::string& ns, const std::function<void()>& fn) {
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

inline bool eventually(const std::function<bool()>& cond, int ms = 10000) {
  for (int i = 0; i < ms / 50; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The value of KEY in a configuration-protocol text (first occurrence), or empty.
inline std::string field(const std::string& text, const std::string& key) {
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
  while (out.find("\n\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

}  // namespace wgtest
