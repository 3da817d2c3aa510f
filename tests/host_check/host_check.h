#pragma once
// The host check: what the machine that runs the tests looks like (nftables ruleset, routes,
// /etc/resolv.conf), and who changed it while the tests ran.
#include <sys/types.h>

#include <functional>
#include <string>

namespace hostcheck {

// The parts of the host a test could change, as comparable texts. Counters and expiry times
// move by themselves and are left out.
struct Snapshot {
  std::string ruleset;
  std::string routes;
  std::string resolvConf;
};
Snapshot takeSnapshot();
std::string describeDifference(const Snapshot& before, const Snapshot& after);

// Who a process belongs to, decided while it still runs.
enum class Origin { ours, foreign, unknown };
// ours: the process or one of its ancestors is the test runner (runner) or runs a program
// from the build folder (buildDir); unknown: the process is gone.
Origin originOf(pid_t pid, pid_t runner, const std::string& buildDir);
const char* originName(Origin o);

// Every change the host's kernel announces for nftables, routes and the resolver file, one
// line each ("<kind> <origin> <what>"), until stop() returns true (checked about once a
// second). ready() is called once everything is subscribed.
void watchHost(pid_t runner, const std::string& buildDir, const std::function<void(const std::string&)>& line,
               const std::function<bool()>& stop, const std::function<void()>& ready);

}  // namespace hostcheck
