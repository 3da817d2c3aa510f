/*
 * Builds network namespaces for tests by running the ip tool through the shell, and starts
 * programs in them. A Netns owns the name and resolver file that the other helpers refer to, so it
 * has to outlive the processes and links that use it. Commands and child processes enter through
 * "ip netns exec", while Entered moves the calling process itself and keeps descriptors for the
 * way back.
 */
#include "netns.h"
#include "test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::testing {

// A command ending with "exit 3" gives 3; a shell killed by a signal gives -1, as does one that
// could not be started.
int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc == -1) return -1;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string shOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Process IDs come round again, so a namespace of the same name may be left from a killed run and
// is deleted first. "ip netns exec" mounts the file under /etc/netns over /etc/resolv.conf. The
// loopback of a new namespace starts down.
Netns::Netns(const std::string& tag, const std::string& resolvConf)
    : name_(tag + std::to_string(::getpid())) {
  sh("ip netns del " + name_ + " 2>/dev/null");
  sh("ip netns add " + name_);
  std::filesystem::create_directories("/etc/netns/" + name_);
  std::ofstream(resolvConfPath()) << resolvConf;
  run("ip link set lo up");
}

Netns::~Netns() {
  // Processes left inside would keep the namespace alive; the test started them, it ends them.
  sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
  sh("ip netns del " + name_ + " 2>/dev/null");
  // With an error code remove_all does not throw on a file system error, which would end the
  // program from a destructor.
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + name_, ec);
}

// The outer shell splits cmd first: in "a && b" only a runs inside the namespace. Wrap such lines
// in sh -c, as linkThroughGateway does.
int Netns::run(const std::string& cmd) const { return sh("ip netns exec " + name_ + " " + cmd); }
std::string Netns::out(const std::string& cmd) const { return shOut("ip netns exec " + name_ + " " + cmd); }

WgKeyPair wgKeyPair() {
  WgKeyPair k;
  // The line end must go, or it would break the echo command below in two.
  k.priv = trimmed(shOut("wg genkey"));
  k.pub = trimmed(shOut("echo " + k.priv + " | wg pubkey"));
  return k;
}

// Ends an earlier program first, so one object holds at most one. ip replaces itself with the
// program, so pid_ is the program's own and signals reach it directly.
void NsProcess::start(const Netns& ns, const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env, const std::string& log) {
  stop(SIGKILL);
  std::vector<std::string> words = {"ip", "netns", "exec", ns.name()};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Set after the fork, so the test's own environment stays as it was.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!std::freopen(log.c_str(), "a", stderr)) ::_exit(126);
    ::execvp("ip", args.data());
    ::_exit(127);
  }
}

void NsProcess::stop(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

// The links come first, as the later steps put addresses on their ends. Steps with an empty name
// run in the caller's namespace, since each creates a pair reaching into two others.
std::string linkThroughGateway(const Netns& client, const Netns& outside, const Netns& peer) {
  const std::string steps[][2] = {
      {"", "ip link add eth0 netns " + client.name() + " type veth peer name o0 netns " + outside.name()},
      {"", "ip link add o1 netns " + outside.name() + " type veth peer name eth0 netns " + peer.name()},
      {client.name(), "sh -c 'ip addr add 10.50.0.2/24 dev eth0 && ip link set eth0 up && "
                      "ip route add default via 10.50.0.1 metric 100'"},
      {outside.name(), "sh -c 'ip addr add 10.50.0.1/24 dev o0 && ip link set o0 up && "
                       "ip addr add 10.70.0.1/24 dev o1 && ip link set o1 up && sysctl -qw net.ipv4.ip_forward=1'"},
      {peer.name(), "sh -c 'ip addr add 10.70.0.2/24 dev eth0 && ip link set eth0 up && "
                    "ip route add default via 10.70.0.1'"},
  };
  for (const auto& [ns, cmd] : steps) {
    const std::string line = ns.empty() ? cmd : "ip netns exec " + ns + " " + cmd;
    if (sh(line) != 0) return line;
  }
  return "";
}

// The descriptors of the old namespaces are opened before anything changes, as the destructor
// returns through them. Each step runs only if the one before it worked.
Entered::Entered(const Netns& ns) {
  oldNet_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  oldMnt_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (oldNet_ < 0 || oldMnt_ < 0 || fd < 0) return;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  ok = ok && ::unshare(CLONE_NEWNS) == 0;
  // Without this, the mount below could spread back to the host where / is a shared mount.
  ok = ok && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
  ok = ok && ::mount(ns.resolvConfPath().c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ok_ = ok;
}

// Also undoes an entry that stopped halfway, because it looks at the descriptors and not at ok_.
// Leaving the private mount namespace drops its resolv.conf mount too.
Entered::~Entered() {
  if (oldMnt_ >= 0) {
    ::setns(oldMnt_, CLONE_NEWNS);
    ::close(oldMnt_);
  }
  if (oldNet_ >= 0) {
    ::setns(oldNet_, CLONE_NEWNET);
    ::close(oldNet_);
  }
}

}  // namespace platform::testing
