#pragma once
// The request headers of a current desktop Chrome on Windows, as the fallback channel's HTTP
// requests masquerade: the major version follows the calendar (one to four releases behind
// the newest, fixed for the process), and the client-hint brand list is built from it.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace proxy::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The major version at `now` for a per-process lag value r in [0, 1).
int chromeMajor(std::time_t now, double r);
// This process's version now.
int chromeMajor();
std::string userAgent(int major);
std::string clientHintBrands(int major);

// A page the user opens (the spider's request).
Headers navigateHeaders(int major);

}  // namespace proxy::http
