// Any text as the fallback record, and a record that parses into the core's configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/fallback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fb = tunnel::ParseFB(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fb.ok()) {
    if (fb.error.text.empty()) __builtin_trap();
    return 0;
  }
  const tunnel::FB& r = fb.value;
  if (r.host.empty() || r.port <= 0 || r.port > 65535 || r.id.empty()) __builtin_trap();
  auto config = tunnel::XrayConfig("quarlo-tcp", 1280, r.host, r.port, r.pub, r.sid, r.sni, r.id, r.alt, r.use_alt);
  if (config.ok() && config.value.outbounds.size() != 1) __builtin_trap();
  return 0;
}
