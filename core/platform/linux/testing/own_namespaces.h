#pragma once
// Test programs that run the real service stand on these, so the service never touches the
// machine the tests run on: the program moves itself, and with it every process it starts,
// into a network namespace and a mount namespace nobody else shares, with its own
// /etc/resolv.conf. The service's firewall table, routes and resolver file stay in there.
#include <string>
#include <sys/types.h>

namespace platform::testing {

// Moves the calling process into fresh network and mount namespaces (loopback up, mounts no
// longer shared with the host, resolvConf bind-mounted over /etc/resolv.conf). "" on success,
// else the step that failed. Call it while the process has one thread.
std::string enterOwnNamespaces(const std::string& resolvConf = "nameserver 192.0.2.53\n");

// logind's records of who is signed in, as a test sets them: a tmpfs over /run/systemd in the
// process's own mount namespace (enterOwnNamespaces first), read by sd-login like the real
// ones, also by processes started later (an "ip netns exec" copies the mounts).
class FakeLogind {
 public:
  FakeLogind();
  bool ok() const { return ok_; }
  // Writes the user's record, e.g. "ACTIVE_SESSIONS=c1\n" or "ONLINE_SEATS=seat0\n".
  void signIn(uid_t uid, const std::string& record) const;

 private:
  bool ok_ = false;
};

}  // namespace platform::testing
