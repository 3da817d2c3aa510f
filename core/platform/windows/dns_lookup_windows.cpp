// Name lookups with a time limit on Windows: the system resolver (the DNS client service asks
// on the machine's behalf, so there is no socket of ours to mark) on a thread of its own, which
// the caller stops waiting for at the deadline or when told to give up. A thread given up on
// finishes its lookup alone and drops the answer.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dns_lookup.h"
#include "platform/name_resolver.h"

namespace platform {
namespace {

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  quarlo::Result<std::vector<IpAddress>> answer;
};

constexpr std::chrono::milliseconds kCancelPoll{20};

}  // namespace

quarlo::Result<std::vector<IpAddress>> lookupHost(const std::string& host, const LookupOptions& options) {
  if (auto literal = parseAddress(host); literal.ok()) return std::vector<IpAddress>{literal.value};
  if (host.empty() || host.find('\0') != std::string::npos) return quarlo::Error("lookup: имя пустое или неверное");
  const std::string gone = "lookup " + host + ": время ожидания истекло";
  const std::string dropped = "lookup " + host + ": отменено";
  if (options.cancelled && options.cancelled()) return quarlo::Error(dropped);
  if (std::chrono::steady_clock::now() >= options.deadline) return quarlo::Error(gone);
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host] {
      quarlo::Result<std::vector<IpAddress>> answer = quarlo::Error("lookup " + host + ": сбой");
      try {
        answer = resolveHost(host);
      } catch (...) {
      }
      std::lock_guard lock(pending->mu);
      pending->answer = std::move(answer);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (...) {
    return quarlo::Error("lookup " + host + ": поток не запущен");
  }
  std::unique_lock lock(pending->mu);
  for (;;) {
    if (pending->done) return std::move(pending->answer);
    if (options.cancelled && options.cancelled()) return quarlo::Error(dropped);
    const auto now = std::chrono::steady_clock::now();
    if (now >= options.deadline) return quarlo::Error(gone);
    pending->cv.wait_until(lock, std::min(options.deadline, now + kCancelPoll));
  }
}

}  // namespace platform
