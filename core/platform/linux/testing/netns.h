#pragma once
// Test helpers for network namespaces the test makes itself. Every name carries the process
// ID, and everything made is removed in the destructors, also when a test fails.
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

// Runs a shell command line; its exit status (-1 when it could not run).
int sh(const std::string& cmd);
// Runs a shell command line and returns what it wrote to standard output.
std::string shOut(const std::string& cmd);

// A named network namespace "<tag><pid>", with its own /etc/netns/NAME/resolv.conf.
class Netns {
 public:
  explicit Netns(const std::string& tag, const std::string& resolvConf = "nameserver 192.0.2.53\n");
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // "ip netns exec NAME " + cmd, run.
  int run(const std::string& cmd) const;
  std::string out(const std::string& cmd) const;
  std::string resolvConfPath() const { return "/etc/netns/" + name_ + "/resolv.conf"; }

 private:
  std::string name_;
};

// A fresh WireGuard key pair, made by wg genkey and wg pubkey.
struct WgKeyPair {
  std::string priv, pub;
};
WgKeyPair wgKeyPair();

// A program run inside a namespace ("ip netns exec"), with variables of its own and its standard
// error appended to a log file; ended with a signal, SIGKILL when the object goes.
class NsProcess {
 public:
  NsProcess() = default;
  ~NsProcess() { stop(SIGKILL); }
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  void start(const Netns& ns, const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& env, const std::string& log);
  // Sends sig and waits for the program to end; nothing when none runs.
  void stop(int sig);

 private:
  pid_t pid_ = 0;
};

// Wires three namespaces into the way the service tests run on, a client behind a gateway:
//   client  eth0 10.50.0.2/24, default route via 10.50.0.1 metric 100
//   outside o0 10.50.0.1/24 and o1 10.70.0.1/24, forwarding on
//   peer    eth0 10.70.0.2/24, default route via 10.70.0.1
// Returns the first command that failed, or "" when all of them ran.
std::string linkThroughGateway(const Netns& client, const Netns& outside, const Netns& peer);

// Puts the calling process into the namespace, with a private mount namespace in which
// /etc/resolv.conf is the namespace's file, as "ip netns exec" does; undone on destruction.
// Call it while the process has one thread.
class Entered {
 public:
  explicit Entered(const Netns& ns);
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  bool ok() const { return ok_; }

 private:
  int oldNet_ = -1;
  int oldMnt_ = -1;
  bool ok_ = false;
};

}  // namespace platform::testing
