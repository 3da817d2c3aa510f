/*
 * Turns the host's firewall rules, routes and resolver file into texts that can be compared across
 * a run. takeSnapshot() collects them and filters out what moves by itself; describeDifference()
 * then compares plain strings. Failures become text too, so a tool that fails in just one of two
 * snapshots shows up as a difference.
 */
#include <cstdio>
#include <regex>
#include <sstream>

#include "host_check.h"

namespace hostcheck {
namespace {

std::string output(const char* cmd) {
  std::string out;
  FILE* p = ::popen(cmd, "r");
  if (!p) return "<" + std::string(cmd) + " did not run>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // For commands joined by ";" this is the last one's status: a failed IPv4 route listing shows
  // only through its own error output.
  if (::pclose(p) != 0) out += "<" + std::string(cmd) + " failed>";
  return out;
}

std::string readAll(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Counters count packets and elements expire: neither is a change anybody made.
std::string steady(const std::string& text) {
  // "counter packets 5 bytes 420 accept" becomes "counter accept": the leading space goes with the
  // match.
  static const std::regex moving(R"( (packets \d+ bytes \d+|expires \S+|used \S+))");
  return std::regex_replace(text, moving, "");
}

}  // namespace

Snapshot takeSnapshot() {
  Snapshot s;
  s.ruleset = steady(output("nft list ruleset 2>&1"));
  s.routes = steady(output("ip -4 route show table all 2>&1; ip -6 route show table all 2>&1"));
  s.resolvConf = readAll("/etc/resolv.conf");
  return s;
}

std::string describeDifference(const Snapshot& before, const Snapshot& after) {
  std::ostringstream out;
  auto part = [&](const char* name, const std::string& a, const std::string& b) {
    if (a != b) out << name << " before:\n" << a << "\n" << name << " after:\n" << b << "\n";
  };
  part("nftables", before.ruleset, after.ruleset);
  part("routes", before.routes, after.routes);
  part("/etc/resolv.conf", before.resolvConf, after.resolvConf);
  return out.str();
}

}  // namespace hostcheck
