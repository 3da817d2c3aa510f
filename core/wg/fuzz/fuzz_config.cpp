// Any text into "set": it is either refused with a message or applied, and "get" afterwards
// always renders; a refused text must leave "get" as it was.
#include <cstdlib>

#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<wgfuzz::FixedClock> clock = [] {
    wg::crypto::init();
    return std::make_shared<wgfuzz::FixedClock>();
  }();
  wgfuzz::Engine e(clock);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Half the inputs start from a configured device, so updates and removals meet real peers.
  if (size && (data[0] & 1)) {
    e.core->set("private_key=" + std::string(63, '1') + "8\npublic_key=" + std::string(64, 'a') +
                "\nendpoint=10.0.0.1:1\nallowed_ip=10.0.0.0/8\n");
  }
  std::string before = e.core->get();
  quarlo::Error err = e.core->set(text);
  std::string after = e.core->get();
  if (err && after != before) std::abort();  // a refused set changed something
  if (err && err.text.empty()) std::abort();
  return 0;
}
