#include "ratelimit.h"

#include <algorithm>
#include <cstring>

#include "timers.h"

namespace wg {
namespace {

constexpr int64_t kCost = kSecond / RateLimiter::kPerSecond;
constexpr int64_t kFull = kCost * RateLimiter::kBurst;

}  // namespace

bool RateLimiter::allow(const Endpoint& from, int64_t now) {
  std::lock_guard lk(mu_);
  if (now - lastSweep_ >= kSecond) sweep(now);
  Source key{from.family, 0};
  std::memcpy(&key.bits, from.addr, from.family == 4 ? 4 : 8);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // A table full of live sources means a flood from many real addresses: new ones wait.
    if (buckets_.size() >= kMaxSources) return false;
    buckets_.emplace(key, Bucket{kFull - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  b.tokens = std::min(kFull, b.tokens + (now - b.last));
  b.last = now;
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

void RateLimiter::sweep(int64_t now) {
  // A bucket untouched for a second is full again, which is what a missing one means.
  for (auto it = buckets_.begin(); it != buckets_.end();)
    it = now - it->second.last >= kSecond ? buckets_.erase(it) : std::next(it);
  lastSweep_ = now;
}

}  // namespace wg
