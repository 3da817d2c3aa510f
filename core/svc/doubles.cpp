/*
 * Accepts any bring-up by returning an empty error, yet really parses the ports list, so callers
 * get usable entries without a tunnel.
 */
#include "svc/doubles.h"

namespace svc {

quarlo::Error NoTunnel::Up(const std::string&, const std::vector<std::string>&) { return {}; }

quarlo::Error NoTunnel::UpFB(const std::string&, const std::string&) { return {}; }

std::vector<std::string> NoTunnel::SplitPorts(const std::string& text) {
  // Split at commas, trim, drop empty entries: the list's own rules.
  std::vector<std::string> out;
  size_t pos = 0;
  // "443, ,8443" gives 443 and 8443, the blank entry being dropped. The last entry ends at
  // text.size(), which puts pos past it and ends the loop.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    size_t b = item.find_first_not_of(" \t\r\n");
    size_t e = item.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    pos = comma + 1;
  }
  return out;
}

}  // namespace svc
