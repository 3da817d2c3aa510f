// The service's own lookups on Windows: the system resolver, asked on a thread of its own so the
// caller keeps its time limit and can give up. The packet filter lets the service's own process
// out while it is closed, so no socket mark is needed here; a lookup given up keeps running to
// its end in the background and its answer is dropped.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dns_lookup.h"
#include "platform/name_resolver.h"

namespace platform {
namespace {

struct Pending {
  std::mutex mu;
  bool done = false;
  quarlo::Result<std::vector<IpAddress>> answer = quarlo::Error("lookup: not answered");
};

}  // namespace

quarlo::Result<std::vector<IpAddress>> lookupHost(const std::string& host, const LookupOptions& options) {
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host] {
      auto answer = resolveHost(host);
      std::lock_guard lock(pending->mu);
      pending->answer = std::move(answer);
      pending->done = true;
    }).detach();
  } catch (const std::exception& e) {
    return quarlo::Error("lookup " + host + ": " + e.what());
  }
  using namespace std::chrono_literals;
  for (;;) {
    {
      std::lock_guard lock(pending->mu);
      if (pending->done) return pending->answer;
    }
    if (options.cancelled && options.cancelled()) return quarlo::Error("lookup " + host + ": cancelled");
    if (std::chrono::steady_clock::now() >= options.deadline) return quarlo::Error("lookup " + host + ": timed out");
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace platform
