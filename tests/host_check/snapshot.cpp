#include <cstdio>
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

// Counters count packets and elements expire: neither is a change anybody made. Drops
// " packets N bytes N", " expires X" and " used X" from every line.
std::string steady(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kept, word;
    // Keeps the line's indentation, then its words.
    kept = line.substr(0, line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '));
    bool first = true;
    while (words >> word) {
      if (word == "packets" || word == "bytes" || word == "expires" || word == "used") {
        words >> word;  // and its value
        continue;
      }
      kept += (first ? "" : " ") + word;
      first = false;
    }
    out += kept + "\n";
  }
  return out;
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
