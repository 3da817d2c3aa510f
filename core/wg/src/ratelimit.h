#pragma once
// A token bucket per source address for handshake work under load. Once a source has shown it
// receives our cookies (a valid MAC2), this decides how often it may make us compute: each
// address (an IPv6 source by its /64, since whoever holds one holds them all) earns a few
// handshakes a second and may save up a short burst.
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "endpoint.h"

namespace wg {

class RateLimiter {
 public:
  static constexpr int64_t kPerSecond = 20;
  static constexpr int64_t kBurst = 5;
  static constexpr size_t kMaxSources = 16384;

  // Takes one token for FROM at NOW (monotonic ns); false when its bucket is empty.
  bool allow(const Endpoint& from, int64_t now);

 private:
  struct Source {
    uint8_t family;
    uint64_t bits;  // the IPv4 address, or the first 64 bits of the IPv6 one
    bool operator==(const Source&) const = default;
  };
  struct SourceHash {
    size_t operator()(const Source& s) const { return std::hash<uint64_t>()(s.bits) ^ s.family; }
  };
  struct Bucket {
    int64_t tokens;  // in nanoseconds of credit: kSecond / kPerSecond per handshake
    int64_t last;
  };
  void sweep(int64_t now);

  std::mutex mu_;
  std::unordered_map<Source, Bucket, SourceHash> buckets_;
  int64_t lastSweep_ = 0;
};

}  // namespace wg
