#pragma once
// The sliding window of received transport counters: each counter is accepted once, and
// counters that fell more than the window behind the newest are refused.
#include <cstdint>

namespace wg {

// Messages past this count are never accepted on one keypair.
constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);  // 2^64 - 2^13 - 1

class ReplayWindow {
 public:
  static constexpr uint64_t kWords = 32;                  // 2048 bits of ring
  static constexpr uint64_t kWindow = (kWords - 1) * 64;  // guaranteed span behind the newest

  // Whether the counter could still be accepted (cheap test before decrypting).
  bool check(uint64_t counter) const;
  // Marks the counter seen; false when it was seen before or is too old.
  bool accept(uint64_t counter);
  void reset();

 private:
  uint64_t newest_ = 0;
  bool any_ = false;
  uint64_t bits_[kWords] = {};
};

}  // namespace wg
